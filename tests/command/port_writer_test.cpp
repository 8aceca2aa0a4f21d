// Job framing, the port writer with its checks and log, and the reply wait.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "command/job.h"
#include "command/port_writer.h"
#include "support/connection_access.h"
#include "resources/resources.h"
#include "base/data_block.h"
#include "support/test_support.h"

namespace qm {
namespace {

// The expected lengths add up from the parts: 15 bytes of opening line with its line end, the
// command, 2 bytes of line end, and 11 bytes of closing sequence with its line end. The 17
// characters of "@PJL SCAN VERSION" give 15 + 17 + 2 + 11 = 45.
TEST(MakeJobTest, FramesTheCommandWithTheUniversalExitLanguage) {
    qm::test::State().hInstance = RegisterResources();
    std::uint8_t* job = nullptr;
    int length = 0;
    MakeJob(qm::test::State(), "@PJL SCAN VERSION", &job, &length);
    ASSERT_EQ(length, 45);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(job), 45),
              "\x1b%-12345X@PJL\r\n@PJL SCAN VERSION\r\n\x1b%-12345X\r\n");
    // The caller owns the job and releases it with free, not delete.
    std::free(job);

    // An empty command keeps the whole frame, including its own line end, so the length is 45 - 17
    // = 28.
    MakeJob(qm::test::State(), "", &job, &length);
    ASSERT_EQ(length, 28);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(job), 28), "\x1b%-12345X@PJL\r\n\r\n\x1b%-12345X\r\n");
    std::free(job);
}

// A connection's port handle and lock without the rest of the connection.
class PortWriterTest : public ::testing::Test {
protected:
    // The connection state is shared by the tests, so the fixture lends it a window that collects
    // what the writer posts. The fatal assertion keeps a test body from running without an open
    // port.
    void SetUp() override {
        qm::test::State().hInstance = RegisterResources();
        port_ = CreateFileA(test::kPortName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                            nullptr);
        ASSERT_NE(port_, INVALID_HANDLE_VALUE);
        qm::test::State().hWnd = window_.hwnd();
    }
    // Runs before the members are destroyed: the shared state must not keep the handle of a window
    // that is about to go, nor the next test see this one's printer list.
    void TearDown() override {
        CloseHandle(port_);
        platform::SetPrinterSource({});
        qm::test::State().hWnd = nullptr;
    }
    // Takes the port as a parameter so that a test can pass an invalid handle in place of the open
    // one.
    int Write(HANDLE port, const std::string& command) {
        std::uint8_t* job = nullptr;
        int length = 0;
        MakeJob(qm::test::State(), command, &job, &length);
        return WritePort(qm::test::State(), port, job, &length);
    }
    bool ClosePosted() {
        for (const MSG& m : window_.Drain()) {
            if (m.message == WM_CLOSE && m.wParam == 0 && m.lParam == 0) return true;
        }
        return false;
    }

    // Members are built in this order and destroyed in reverse, so clock_ must stand before
    // clockScope_, which is initialised from it.
    test::Sandbox sandbox_;
    std::shared_ptr<test::ScaledClock> clock_ = std::make_shared<test::ScaledClock>();
    test::ClockScope clockScope_{clock_};
    test::FakeDeviceScope device_;
    test::HostWindow window_;
    HANDLE port_ = nullptr;
};

TEST_F(PortWriterTest, WrittenJobIsLoggedWithItsTiming) {
    const auto slept = clock_->Slept();
    EXPECT_EQ(Write(port_, "@PJL SCAN VERSION"), kWriteOk);
    EXPECT_FALSE(ClosePosted());
    ASSERT_EQ(device_->Writes().size(), 1u);
    EXPECT_EQ(device_->Writes()[0], test::Job("@PJL SCAN VERSION"));
    EXPECT_GE(clock_->Slept() - slept, 200u);
    const std::string log = sandbox_.ReadTrace("twsrc1.log");
    const std::string job = test::Job("@PJL SCAN VERSION");
    // A match at position 0 means the log starts with the job's exact bytes. The assertion is
    // fatal because the substr calls below need a log at least that long.
    ASSERT_EQ(log.rfind(job, 0), 0u) << log;
    EXPECT_EQ(log.substr(job.size(), 10), "UseTime = ");
    EXPECT_EQ(log.substr(log.size() - 2), "\r\n");
    // Later calls append.
    EXPECT_EQ(Write(port_, "@PJL SCAN GETNAME"), kWriteOk);
    EXPECT_NE(sandbox_.ReadTrace("twsrc1.log").find("@PJL SCAN GETNAME"), std::string::npos);
}

// A write that fails on the device still costs the pause of at least 200 and a timing entry,
// unlike the refusals tested below, which leave the log empty.
TEST_F(PortWriterTest, FailedWriteKeepsThePauseAndLogsTheTiming) {
    device_->failWrite = true;
    const auto slept = clock_->Slept();
    EXPECT_EQ(Write(port_, "@PJL SCAN VERSION"), kWriteFailed);
    EXPECT_TRUE(ClosePosted());
    EXPECT_GE(clock_->Slept() - slept, 200u);
    EXPECT_NE(sandbox_.ReadTrace("twsrc1.log").find("UseTime = "), std::string::npos);
}

// Covers two separate refusals: first an invalid handle, then a valid one whose device ID query
// fails. Each must post its own WM_CLOSE.
TEST_F(PortWriterTest, DeviceNotReadyWritesAndLogsNothing) {
    EXPECT_EQ(Write(INVALID_HANDLE_VALUE, "@PJL SCAN VERSION"), kWriteFailed);
    EXPECT_TRUE(ClosePosted());
    device_->failDeviceId = true;
    EXPECT_EQ(Write(port_, "@PJL SCAN VERSION"), kWriteFailed);
    EXPECT_TRUE(ClosePosted());
    EXPECT_TRUE(device_->Writes().empty());
    EXPECT_EQ(sandbox_.ReadTrace("twsrc1.log"), "");
}

TEST_F(PortWriterTest, BusyPrinterRefusesTheWrite) {
    platform::SetPrinterSource([] {
        return std::vector<platform::PrinterEntry>{{"Office", "LPT1:", 0, 2}};
    });
    EXPECT_EQ(Write(port_, "@PJL SCAN VERSION"), kPrinterBusy);
    EXPECT_TRUE(ClosePosted());
    EXPECT_TRUE(device_->Writes().empty());
    EXPECT_EQ(sandbox_.ReadTrace("twsrc1.log"), "");
}

// An empty printers value stands for a list that could not be read, as distinct from a list with
// no entries; busy is the expected result for both kinds.
struct PrinterCase {
    const char* name;
    std::optional<std::vector<platform::PrinterEntry>> printers;
    int busy;
};

class PrinterBusyTest : public ::testing::TestWithParam<PrinterCase> {
protected:
    test::ClockScope clock_{std::make_shared<test::ScaledClock>()};
};

TEST_P(PrinterBusyTest, LooksForJobsOnLpt1ThatAreNotPaused) {
    const PrinterCase c = GetParam();
    // The source holds its own copy of the case. The check after it is non-fatal, so the reset
    // below is reached even when it fails.
    platform::SetPrinterSource([c] { return c.printers; });
    EXPECT_EQ(IsPrinterBusy(), c.busy);
    platform::SetPrinterSource({});
}

using Printers = std::vector<platform::PrinterEntry>;
// "JobsOnLpt1" puts another port first, so looking at the first entry alone would fail. The two
// paused cases show that the status must equal PRINTER_STATUS_PAUSED exactly: with the error bit
// added the printer counts as busy again, which a plain bit test would miss. The port name is
// compared with regard to case.
INSTANTIATE_TEST_SUITE_P(
    Printers, PrinterBusyTest,
    ::testing::Values(
        PrinterCase{"NoPrinters", Printers{}, 0},
        PrinterCase{"ListUnreadable", std::nullopt, 0},
        PrinterCase{"OtherPort", Printers{{"A", "LPT2:", 0, 3}}, 0},
        PrinterCase{"JobsOnLpt1", Printers{{"A", "LPT2:", 0, 1}, {"B", "LPT1:", 0, 1}}, 1},
        PrinterCase{"PausedExactly", Printers{{"A", "LPT1:", PRINTER_STATUS_PAUSED, 4}}, 0},
        PrinterCase{"PausedWithError",
                    Printers{{"A", "LPT1:", PRINTER_STATUS_PAUSED | PRINTER_STATUS_ERROR, 4}}, 1},
        PrinterCase{"LowerCasePort", Printers{{"A", "lpt1:", 0, 4}}, 0},
        PrinterCase{"NoJobs", Printers{{"A", "LPT1:", 0, 0}}, 0}),
    [](const auto& p) { return std::string(p.param.name); });

class WaitResponseTest : public ::testing::Test {
protected:
    // The reply list outlives each test, and some tests leave unclaimed replies on it that a later
    // wait could claim.
    void TearDown() override { ClearResponseList(qm::test::State()); }
    std::shared_ptr<test::ScaledClock> clock_ = std::make_shared<test::ScaledClock>(10);
    test::ClockScope clockScope_{clock_};
};

// Code 8641 is the oldest entry but does not match, so the first wait for code 1 passes over it
// and takes value 2, the next takes value 3, and 8641 is still there to be claimed last.
TEST_F(WaitResponseTest, ClaimsTheOldestMatchAndLeavesOthers) {
    qm::test::State().lstResponse.AddTail(std::make_unique<CDataBlock>(8641, 1, 0));
    qm::test::State().lstResponse.AddTail(std::make_unique<CDataBlock>(1, 2, 0));
    qm::test::State().lstResponse.AddTail(std::make_unique<CDataBlock>(1, 3, 0));
    std::unique_ptr<CDataBlock> reply;
    ASSERT_EQ(WaitResponse(qm::test::State(), 1, &reply, 0), 1);
    EXPECT_EQ(reply->m_nValue, 2);
    ASSERT_EQ(WaitResponse(qm::test::State(), 1, &reply, 0), 1);
    EXPECT_EQ(reply->m_nValue, 3);
    EXPECT_EQ(qm::test::State().lstResponse.GetCount(), 1u);
    ASSERT_EQ(WaitResponse(qm::test::State(), 8641, &reply, 0), 1);
    EXPECT_EQ(reply->m_nValue, 1);
}

TEST_F(WaitResponseTest, ComparesCodesAsSixteenBitValues) {
    qm::test::State().lstResponse.AddTail(std::make_unique<CDataBlock>(0x21C2, 0, 0));
    std::unique_ptr<CDataBlock> reply;
    // The cast drops bit 16, turning 0x121C2 into 0x21C2, the code queued above.
    EXPECT_EQ(WaitResponse(qm::test::State(), static_cast<std::uint16_t>(0x121C2), &reply, 0), 1);
}

// The last argument is what a timed-out wait returns, so both 0 and 1 are tried. A total sleep of
// 10000 over a hundred polls makes 100 for each. The queued 8641 never matches 8642 and must
// survive both rounds.
TEST_F(WaitResponseTest, TimesOutAfterAHundredPollsLeavingThePointer) {
    qm::test::State().lstResponse.AddTail(std::make_unique<CDataBlock>(8641, 0, 0));
    for (int flag : {0, 1}) {
        auto sentinel = std::make_unique<CDataBlock>(77, 0, 0);
        CDataBlock* before = sentinel.get();
        std::unique_ptr<CDataBlock> reply = std::move(sentinel);
        const auto slept = clock_->Slept();
        EXPECT_EQ(WaitResponse(qm::test::State(), 8642, &reply, flag), flag);
        EXPECT_EQ(reply.get(), before);
        EXPECT_EQ(clock_->Slept() - slept, 10000u);
    }
    EXPECT_EQ(qm::test::State().lstResponse.GetCount(), 1u);
}

TEST_F(WaitResponseTest, FindsAReplyThatArrivesWhileWaiting) {
    std::thread device([] {
        Sleep(1500);
        qm::test::State().lstResponse.AddTail(std::make_unique<CDataBlock>(8649, 5, 0));
    });
    std::unique_ptr<CDataBlock> reply;
    EXPECT_EQ(WaitResponse(qm::test::State(), 8649, &reply, 0), 1);
    // Joined before the fatal assertion: returning early with a joinable thread would end the
    // process.
    device.join();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->m_nValue, 5);
}

// The size is divided by 50 in whole numbers, with a minimum of one unit, and multiplied by 20: 99
// gives 1 and 20 steps, 100 gives 2 and 40, while 0 is raised to 20.
TEST(PictureWaitTest, GrantsTwentyStepsPerFiftyBytesAndNeverLess) {
    for (auto [size, steps] : {std::pair{0, 20}, {49, 20}, {99, 20}, {100, 40}, {1000, 400}}) {
        qm::test::State().nCurDataSize = size;
        EXPECT_EQ(GetPictureWaitCount(qm::test::State()), steps) << size;
    }
    qm::test::State().nCurDataSize = 0;
}

// With bSendPic at 0 the wait returns without sleeping. With it held at 1 all 7 steps run, 100
// each, giving 700.
TEST(PictureWaitTest, ReturnsWhenTheHandOverEndsOrTheStepsRunOut) {
    auto clock = std::make_shared<test::ScaledClock>(1000);
    test::ClockScope scope(clock);
    qm::test::State().bSendPic = 0;
    WaitPictureSent(qm::test::State(), 50);
    EXPECT_EQ(clock->Slept(), 0u);
    qm::test::State().bSendPic = 1;
    WaitPictureSent(qm::test::State(), 7);
    EXPECT_EQ(clock->Slept(), 700u);
    qm::test::State().bSendPic = 0;
}

}  // namespace
}  // namespace qm
