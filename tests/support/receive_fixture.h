// A receive side without a port thread: the poller, the record handler and
// the delivery run on the test's thread, with host windows and events wired
// into the library's connection state.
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

namespace qm::test {

class ReceiveFixture : public ::testing::Test {
protected:
    // hostLetsEveryPageGo: the next-page event is a manual-reset one that is
    // set, so that delivery never waits; else an auto-reset one the test sets.
    explicit ReceiveFixture(bool hostLetsEveryPageGo)
        : bmpEvent_(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
          nextEvent_(CreateEventA(nullptr, hostLetsEveryPageGo, hostLetsEveryPageGo, nullptr)) {}
    ~ReceiveFixture() override {
        CloseHandle(bmpEvent_);
        CloseHandle(nextEvent_);
    }
    void SetUp() override {
        State().hInstance = RegisterResources();
        State().ResetTransfer();
        State().ResetImageData();
        State().bAppend = 0;
        State().hWnd = main_.hwnd();
        State().hDSWnd = progress_.hwnd();
        State().hBmpEvent = bmpEvent_;
        State().hNextEvent = nextEvent_;
        PublishHideDialog(State(), &dialog_);
    }
    void TearDown() override {
        State().ResetImageData();
        if (HGLOBAL block = State().hBmpPath.exchange(nullptr)) {
            DeleteFileA(TakeBlock(reinterpret_cast<LPARAM>(block)).c_str());
        }
        PublishHideDialog(State(), nullptr);
        State().ResetTransfer();
        State().bAppend = 0;
        State().hWnd = nullptr;
        State().hBmpEvent = nullptr;
        State().hNextEvent = nullptr;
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
    // Hands one record straight to the record handler, and what it completed
    // on to delivery; true when the record was consumed (and its block taken).
    bool Handle(int code, const std::string& data) {
        auto block = std::make_unique<CDataBlock>(code, 0, static_cast<int>(data.size()));
        block->CopyIn(reinterpret_cast<const std::uint8_t*>(data.data()));
        CompletedPage page;
        const int kept = HandleRecord(State(), block, &page);
        EXPECT_EQ(kept == 0, block == nullptr);
        dialog_.PassOn(page);
        return kept == 0;
    }
    // Bytes held by the poller's receive buffer (0 when none is kept).
    int KeptBytes() const { return dialog_.m_pBuffer ? dialog_.m_pBuffer->m_nLength : 0; }

    Sandbox sandbox_;
    std::shared_ptr<ScaledClock> clock_ = std::make_shared<ScaledClock>(1000);
    ClockScope clockScope_{clock_};
    HostWindow main_;
    HostWindow progress_;
    CHideDialog dialog_{State()};
    HANDLE bmpEvent_;
    HANDLE nextEvent_;
};

}  // namespace qm::test
