// Opening, closing and resetting the connection through the exported entry
// points, against a fake device.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "support/connection_access.h"
#include "pipeline/hide_dialog.h"
#include "pipeline/port_thread.h"
#include "quelmorn/quelmorn.h"
#include "base/data_block.h"
#include "support/test_support.h"

namespace qm {
namespace {

using test::FakeDeviceScope;
using test::HostWindow;
using test::Sandbox;

// Drives the exported entry points against a fake device and compares their statuses with the
// library state behind them: the port handle, the port thread, the lists and the open mode. The
// fixture supplies the window and the two events that OpenPort takes, and closes the connection
// after each test because that state outlives the fixture. Tests that send a command first script
// the fake to feed a reply when the write arrives. Two plain tests at the end call the exports
// with no fake device at all.
class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The page event is manual-reset and stays signalled until it is reset; the next event is
        // auto-reset and releases one wait per signal. Both start unsignalled.
        bmpEvent_ = CreateEventA(nullptr, 1, 0, nullptr);
        nextEvent_ = CreateEventA(nullptr, 0, 0, nullptr);
    }
    void TearDown() override {
        // The connection was handed both events, so it is closed before their handles are. The
        // call also runs after tests that never opened or already closed, which ClosePort must
        // tolerate.
        ClosePort();
        CloseHandle(bmpEvent_);
        CloseHandle(nextEvent_);
    }
    int Open(int mode = 1) { return OpenPort(window_.hwnd(), bmpEvent_, nextEvent_, mode); }

    Sandbox sandbox_;
    test::ClockScope clock_{std::make_shared<test::ScaledClock>(20)};
    FakeDeviceScope device_;
    HostWindow window_;
    HANDLE bmpEvent_ = nullptr;
    HANDLE nextEvent_ = nullptr;
};

struct OpenFailure {
    const char* name;
    std::function<void(FakeDeviceScope&)> inject;
    int status;
    const char* box;  // expected message box text, or null for none
};

// WithParamInterface adds the parameter without a second ::testing::Test base, which TestWithParam
// would bring in beside the one from ConnectionTest.
class OpenFailureTest : public ConnectionTest, public ::testing::WithParamInterface<OpenFailure> {};

TEST_P(OpenFailureTest, ReportsStatusAndLeavesNoConnection) {
    const OpenFailure& c = GetParam();
    c.inject(device_);
    EXPECT_EQ(Open(), c.status);
    const auto boxes = sandbox_.Boxes();
    if (c.box == nullptr) {
        EXPECT_TRUE(boxes.empty());
    } else {
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, c.box);
        EXPECT_EQ(boxes[0].caption, "エラーメッセージ");
        EXPECT_EQ(boxes[0].owner, window_.hwnd());
    }
    // Holds for faults after the device was opened as well: a failed timeout call or ID query must
    // give the handle back, start no port thread and write nothing.
    EXPECT_EQ(qm::test::State().hPort.load(), INVALID_HANDLE_VALUE);
    EXPECT_FALSE(PortThreadAlive(qm::test::State()));
    EXPECT_TRUE(device_->Writes().empty());
    ClosePort();  // does nothing after a failed open
    EXPECT_EQ(qm::test::State().hPort.load(), INVALID_HANDLE_VALUE);

    // Once the fault is gone the same library opens normally.
    device_.failOpen = false;
    // Every fault is cleared because the test does not know which one its row set. failOpen
    // belongs to the scope, the other three to the device, hence the different access.
    device_->failGetTimeouts = false;
    device_->failSetTimeouts = false;
    device_->failDeviceId = false;
    // A connection left over from the failed attempt would give 2 here, as a second open does.
    EXPECT_EQ(Open(), 0);
}

// Both timeout faults return 6, so only the box text tells them apart. A missing device (2) and a
// failed ID query (1) show no box.
INSTANTIATE_TEST_SUITE_P(
    Open, OpenFailureTest,
    ::testing::Values(
        OpenFailure{"NoDevice", [](FakeDeviceScope& d) { d.failOpen = true; }, 2, nullptr},
        OpenFailure{"GetTimeouts", [](FakeDeviceScope& d) { d->failGetTimeouts = true; }, 6,
                    "ERROR: Failed to get timeout"},
        OpenFailure{"SetTimeouts", [](FakeDeviceScope& d) { d->failSetTimeouts = true; }, 6,
                    "ERROR: Failed to set timeout.Error"},
        OpenFailure{"DeviceIdQuery", [](FakeDeviceScope& d) { d->failDeviceId = true; }, 1,
                    nullptr}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(ConnectionTest, OpenWithNothingRegisteredReturns2) {
    platform::UnregisterDevice(test::kPortName);
    EXPECT_EQ(Open(), 2);
    EXPECT_TRUE(sandbox_.Boxes().empty());
}

TEST_F(ConnectionTest, OpenSetsPortTimeoutsAndStartsThePoller) {
    ASSERT_EQ(Open(), 0);
    const COMMTIMEOUTS t = device_->Timeouts();
    EXPECT_EQ(t.ReadIntervalTimeout, 1000u);
    EXPECT_EQ(t.ReadTotalTimeoutConstant, 1000u);
    EXPECT_EQ(t.WriteTotalTimeoutConstant, 8000u);
    // The poller starts on its own thread, so its start is waited for rather than assumed once
    // OpenPort returns.
    EXPECT_TRUE(qm::test::State().WaitForPoller(5000));
    EXPECT_TRUE(PortThreadAlive(qm::test::State()));
}

TEST_F(ConnectionTest, OpenKeepsModeAndForgetsProgressWindow) {
    HostWindow progress;
    // The window is set before the open, so the null found afterwards proves that opening clears
    // it. Mode 0 differs from the fixture's usual 1, so a value left from another open would show.
    SetDSWnd(progress.hwnd());
    ASSERT_EQ(Open(0), 0);
    EXPECT_EQ(qm::test::State().nOpenMode.load(), 0);
    EXPECT_EQ(qm::test::State().hDSWnd.load(), nullptr);
}

TEST_F(ConnectionTest, OpenRecreatesTraceFilesEmpty) {
    for (const char* name : {"Data.tmp", "DataID.tmp", "DataSped.txt"}) {
        std::ofstream(sandbox_.TraceDir() + "/" + name) << "old content";
    }
    ASSERT_EQ(Open(), 0);
    for (const char* name : {"Data.tmp", "DataID.tmp", "DataSped.txt"}) {
        EXPECT_EQ(sandbox_.ReadTrace(name), "") << name;
    }
}

TEST_F(ConnectionTest, OpenSucceedsWhenTraceFilesCannotBeMade) {
    // The parent directory does not exist, so no trace file can be created there. Both the open
    // and a full command round trip must work without them.
    platform::SetTraceDirectory(sandbox_.TempDir() + "/missing/dir");
    EXPECT_EQ(Open(), 0);
    CommandResult result{};
    // The reply is fed from within the write, so the handler must be in place before SendCommand
    // runs.
    device_->OnWrite([this](const std::string&) { device_->Feed(test::Record(1, 0, test::Words({7}))); });
    EXPECT_EQ(SendCommand(QM_CMD_VERSION, 0, 0, 0, 0, 0, &result), 0);
}

TEST_F(ConnectionTest, CloseBeforeOpenTwiceAndAfterFailureDoNothing) {
    ClosePort();
    // Null and INVALID_HANDLE_VALUE both count as no connection at this point; after the failed
    // open below, only INVALID_HANDLE_VALUE is accepted.
    EXPECT_EQ(qm::test::State().hPort.load() == nullptr || qm::test::State().hPort.load() == INVALID_HANDLE_VALUE, true);
    device_->failDeviceId = true;
    EXPECT_EQ(Open(), 1);
    ClosePort();
    ClosePort();
    EXPECT_EQ(qm::test::State().hPort.load(), INVALID_HANDLE_VALUE);
}

TEST_F(ConnectionTest, CloseEndsThePortThreadPromptly) {
    ASSERT_EQ(Open(), 0);
    // Waiting for the poller first makes the close meet a running thread instead of one still
    // starting.
    ASSERT_TRUE(qm::test::State().WaitForPoller(5000));
    const auto start = std::chrono::steady_clock::now();
    ClosePort();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(PortThreadAlive(qm::test::State()));
    EXPECT_EQ(qm::test::State().watchdog.Dialog(), nullptr);
    EXPECT_EQ(qm::test::State().hPort.load(), INVALID_HANDLE_VALUE);
    // Far below the 10 s the close would wait for a busy thread.
    EXPECT_LT(took, std::chrono::seconds(5));
    // A new connection follows.
    EXPECT_EQ(Open(), 0);
}

TEST_F(ConnectionTest, SecondOpenLeavesTheFirstConnectionAlone) {
    ASSERT_EQ(Open(), 0);
    const HANDLE first = qm::test::State().hPort.load();
    // The refused open returns 2, the same status as a missing device, and must not replace the
    // stored handle. The command afterwards shows that the first connection still carries traffic.
    EXPECT_EQ(Open(), 2);
    EXPECT_EQ(qm::test::State().hPort.load(), first);
    device_->OnWrite([this](const std::string&) { device_->Feed(test::Record(1, 0, test::Words({3}))); });
    CommandResult result{};
    EXPECT_EQ(SendCommand(QM_CMD_VERSION, 0, 0, 0, 0, 0, &result), 0);
}

TEST_F(ConnectionTest, ResetEmptiesListsAndKeepsTheConnection) {
    ASSERT_EQ(Open(), 0);
    ASSERT_TRUE(qm::test::State().WaitForPoller(5000));
    HostWindow progress;
    SetDSWnd(progress.hwnd());
    // The lists and flags are filled by hand, with no device traffic, so that the empty values
    // checked after Reset cannot be the ones they started with.
    qm::test::State().lstResponse.AddTail(std::make_unique<CDataBlock>(5, 0, 0));
    qm::test::State().lstPage.AddTail(std::make_unique<PageInfo>());
    qm::test::State().bWaitData = 1;
    qm::test::State().nPageTotal = 3;
    Reset();
    EXPECT_TRUE(qm::test::State().lstResponse.IsEmpty());
    EXPECT_TRUE(qm::test::State().lstPage.IsEmpty());
    EXPECT_EQ(qm::test::State().hDSWnd.load(), nullptr);
    EXPECT_EQ(qm::test::State().bWaitData.load(), 0);
    EXPECT_EQ(qm::test::State().nPageTotal.load(), 0);
    // The open mode and the port thread belong to the connection, not to the job, so Reset leaves
    // them as OpenPort set them.
    EXPECT_EQ(qm::test::State().nOpenMode.load(), 1);
    EXPECT_TRUE(PortThreadAlive(qm::test::State()));
    // Commands still get their replies through the port thread.
    device_->OnWrite([this](const std::string&) { device_->Feed(test::Record(1, 0, test::Words({9}))); });
    CommandResult result{};
    EXPECT_EQ(SendCommand(QM_CMD_VERSION, 0, 0, 0, 0, 0, &result), 0);
}

TEST(WaitForBmpTest, BeforeOpenFailsAtOnceWithNullHandle) {
    // Starts as a made-up non-null value, so the null below must have been written by WaitForBmp
    // even though it failed.
    HGLOBAL handle = reinterpret_cast<HGLOBAL>(0x1234);
    EXPECT_EQ(WaitForBmp(&handle), 0xFFFFFFFFu);
    EXPECT_EQ(handle, nullptr);
}

TEST(ExportsTest, BadInputGetsAStatusNotACrash) {
    test::Sandbox sandbox;
    // No device behind the name, made-up handles, no result record.
    EXPECT_EQ(OpenPort(reinterpret_cast<HWND>(0x77), reinterpret_cast<HANDLE>(0x88), nullptr, 1), 2);
    // With no connection open, the status must come back although there is no result record to
    // fill.
    EXPECT_EQ(SendCommand(QM_CMD_VERSION, 0, 0, 0, 0, 0, nullptr), QM_ERR_WRITE);
    EXPECT_EQ(SendCommand(QM_CMD_CANCEL, 0, 0, 0, 0, 0, nullptr), QM_ERR_WRITE);
    Reset();
    ClosePort();
}

}  // namespace
}  // namespace qm
