// A receive side without a port thread: the poller, the record handler and
// the delivery run on the test's thread, with host windows and events wired
// into the connection globals.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "command/job.h"
#include "exports/connection.h"
#include "support/connection_access.h"
#include "pipeline/hide_dialog.h"
#include "resources/resources.h"
#include "base/data_block.h"
#include "stream/extra_string.h"
#include "stream/record_handler.h"
#include "support/test_support.h"

namespace qm::hardening {

class StreamFixture : public ::testing::Test {
protected:
    void SetUp() override {
        qm::test::State().hInstance = RegisterResources();
        qm::test::State().ResetTransfer();
        qm::test::State().ResetImageData();
        qm::test::State().bAppend = 0;
        qm::test::State().hWnd = main_.hwnd();
        qm::test::State().hDSWnd = progress_.hwnd();
        bmpEvent_ = CreateEventA(nullptr, 1, 0, nullptr);
        nextEvent_ = CreateEventA(nullptr, 1, 1, nullptr);  // the host lets every page go
        qm::test::State().hBmpEvent = bmpEvent_;
        qm::test::State().hNextEvent = nextEvent_;
        PublishHideDialog(qm::test::State(), &dialog_);
    }
    void TearDown() override {
        qm::test::State().ResetImageData();
        if (HGLOBAL block = qm::test::State().hBmpPath.exchange(nullptr)) {
            DeleteFileA(test::TakeBlock(reinterpret_cast<LPARAM>(block)).c_str());
        }
        PublishHideDialog(qm::test::State(), nullptr);
        qm::test::State().ResetTransfer();
        qm::test::State().bAppend = 0;
        qm::test::State().hWnd = nullptr;
        qm::test::State().hBmpEvent = nullptr;
        qm::test::State().hNextEvent = nullptr;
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
    bool Handle(int code, const std::string& data) {
        auto block = std::make_unique<CDataBlock>(code, 0, static_cast<int>(data.size()));
        block->CopyIn(reinterpret_cast<const std::uint8_t*>(data.data()));
        CompletedPage page;
        const bool consumed = HandleRecord(qm::test::State(), block, &page) == 0;
        dialog_.PassOn(page);
        return consumed;
    }
    // Bytes held by the poller's receive buffer (0 when none is kept).
    int KeptBytes() const { return dialog_.m_pBuffer ? dialog_.m_pBuffer->m_nLength : 0; }

    test::Sandbox sandbox_;
    std::shared_ptr<test::ScaledClock> clock_ = std::make_shared<test::ScaledClock>(1000);
    test::ClockScope clockScope_{clock_};
    test::HostWindow main_;
    test::HostWindow progress_;
    CHideDialog dialog_{qm::test::State()};
    HANDLE bmpEvent_ = nullptr;
    HANDLE nextEvent_ = nullptr;
};

}  // namespace qm::hardening
