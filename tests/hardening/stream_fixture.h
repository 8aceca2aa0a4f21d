// A receive side without a port thread: the poller, the record handler and
// the delivery run on the test's thread, with host windows and events wired
// into the connection globals.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "command/job.h"
#include "exports/connection.h"
#include "exports/globals.h"
#include "pipeline/hide_dialog.h"
#include "resources/resources.h"
#include "stream/data_block.h"
#include "stream/extra_string.h"
#include "support/test_support.h"

namespace qm::hardening {

class StreamFixture : public ::testing::Test {
protected:
    void SetUp() override {
        g_hInstance = RegisterResources();
        DoReset();
        ResetImageData();
        g_bAppend = 0;
        g_hWnd = main_.hwnd();
        g_hDSWnd = progress_.hwnd();
        bmpEvent_ = CreateEventA(nullptr, 1, 0, nullptr);
        nextEvent_ = CreateEventA(nullptr, 1, 1, nullptr);  // the host lets every page go
        g_hBmpEvent = bmpEvent_;
        g_hNextEvent = nextEvent_;
        PublishHideDialog(&dialog_);
    }
    void TearDown() override {
        ResetImageData();
        if (HGLOBAL block = g_hBmpPath.exchange(nullptr)) {
            DeleteFileA(test::TakeBlock(reinterpret_cast<LPARAM>(block)).c_str());
        }
        PublishHideDialog(nullptr);
        DoReset();
        g_bAppend = 0;
        g_hWnd = nullptr;
        g_hBmpEvent = nullptr;
        g_hNextEvent = nullptr;
        CloseHandle(bmpEvent_);
        CloseHandle(nextEvent_);
    }
    // Hands bytes to the poller in reads of at most 5000 bytes, as the device
    // file gives them.
    void Feed(const std::string& bytes) {
        for (std::size_t at = 0; at < bytes.size(); at += kReadBufferSize) {
            const std::string chunk = bytes.substr(at, kReadBufferSize);
            dialog_.ParseChunk(reinterpret_cast<const std::uint8_t*>(chunk.data()),
                               static_cast<DWORD>(chunk.size()));
        }
    }
    // Hands one record straight to the record handler; true when consumed.
    static bool Handle(int code, const std::string& data) {
        auto block = std::make_unique<CDataBlock>(code, 0, static_cast<int>(data.size()));
        block->CopyIn(reinterpret_cast<const std::uint8_t*>(data.data()));
        return CExtraString::HandleRecord(block) == 0;
    }
    // Bytes held by the poller's receive buffer (0 when none is kept).
    int KeptBytes() const { return dialog_.m_pBuffer ? dialog_.m_pBuffer->m_nLength : 0; }

    test::Sandbox sandbox_;
    std::shared_ptr<test::ScaledClock> clock_ = std::make_shared<test::ScaledClock>(1000);
    test::ClockScope clockScope_{clock_};
    test::HostWindow main_;
    test::HostWindow progress_;
    CHideDialog dialog_;
    HANDLE bmpEvent_ = nullptr;
    HANDLE nextEvent_ = nullptr;
};

}  // namespace qm::hardening
