// The poller's tick and its data watchdog, on a clock the test moves.
#include <gtest/gtest.h>

#include "exports/connection.h"
#include "exports/globals.h"
#include "pipeline/hide_dialog.h"
#include "quelmorn/quelmorn.h"
#include "resources/resources.h"
#include "stream/extra_string.h"
#include "support/test_support.h"

namespace qm {
namespace {

// Calendar time that only the test moves.
class ManualClock : public platform::Clock {
public:
    DWORD TickCount() override { return static_cast<DWORD>(seconds_ * 1000); }
    std::int64_t Now() override { return seconds_; }
    void Sleep(DWORD) override {}
    void Set(std::int64_t seconds) { seconds_ = seconds; }

private:
    std::atomic<std::int64_t> seconds_{1000};
};

class PollerTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_hInstance = RegisterResources();
        DoReset();
        InitializeCriticalSection(&g_csPort);
        g_hPort = CreateFileA(test::kPortName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                              nullptr);
        ASSERT_TRUE(g_fileData.Open("c:\\Data.tmp", platform::OpenMode::WriteTruncate));
        g_hDSWnd = progress_.hwnd();
        PublishHideDialog(&dialog_);
        dialog_.OnInitDialog();
    }
    void TearDown() override {
        PublishHideDialog(nullptr);
        ResetImageData();
        g_fileData.Close();
        CloseHandle(g_hPort.exchange(INVALID_HANDLE_VALUE));
        DeleteCriticalSection(&g_csPort);
        DoReset();
    }
    // One tick at calendar second `at`, the device having `bytes` ready.
    void TickAt(std::int64_t at, const std::string& bytes = "") {
        clock_->Set(at);
        device_->Feed(bytes);
        dialog_.OnTimer(kPollTimerId);
    }
    int TimeoutsPosted() {
        int n = 0;
        for (const MSG& m : progress_.Drain()) n += m.message == QM_MSG_TIMEOUT ? 1 : 0;
        return n;
    }

    test::Sandbox sandbox_;
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    test::ClockScope clockScope_{clock_};
    test::FakeDeviceScope device_;
    test::HostWindow progress_;
    CHideDialog dialog_;
};

TEST_F(PollerTest, WatchdogFiresOnlyAfterMoreThanTwentySeconds) {
    dialog_.SetWatch(1);
    TickAt(100);  // the first quiet tick only starts the spell
    EXPECT_EQ(dialog_.m_bTiming.load(), 1);
    TickAt(110);
    TickAt(120);  // exactly 20 s: not yet
    EXPECT_EQ(TimeoutsPosted(), 0);
    EXPECT_EQ(dialog_.m_bWatch.load(), 1);
    TickAt(121);
    EXPECT_EQ(TimeoutsPosted(), 1);
    EXPECT_EQ(dialog_.m_bWatch.load(), 0);
    EXPECT_EQ(dialog_.m_bTiming.load(), 0);
    TickAt(200);
    TickAt(300);
    EXPECT_EQ(TimeoutsPosted(), 0);  // no second report until armed again
}

TEST_F(PollerTest, ExpiryThrowsTheUnfinishedPageAway) {
    g_hDSWnd = nullptr;
    g_bWaitData = 1;
    TickAt(10, test::Packet(1, 1, "partial page"));
    ASSERT_EQ(sandbox_.TempFiles("IMD").size(), 1u);
    ASSERT_EQ(dialog_.m_bWatch.load(), 1);  // armed by the page's first packet
    TickAt(11);
    TickAt(40);
    EXPECT_TRUE(sandbox_.TempFiles("IMD").empty());
    EXPECT_EQ(g_bWaitData.load(), 0);
    EXPECT_EQ(dialog_.m_bWatch.load(), 0);
    EXPECT_EQ(TimeoutsPosted(), 0);  // no progress window: nothing posted
}

TEST_F(PollerTest, CompleteRecordEndsTheQuietSpell) {
    dialog_.SetWatch(1);
    TickAt(100);
    TickAt(115, test::Record(8641, 0, ""));
    EXPECT_EQ(dialog_.m_bTiming.load(), 0);
    EXPECT_EQ(dialog_.m_bWatch.load(), 1);
    TickAt(125);  // a new spell starts here
    TickAt(145);
    EXPECT_EQ(TimeoutsPosted(), 0);
    TickAt(146);
    EXPECT_EQ(TimeoutsPosted(), 1);
}

TEST_F(PollerTest, HalfARecordIsAQuietTick) {
    dialog_.SetWatch(1);
    const std::string record = test::Record(8641, 0, "abcdef");
    TickAt(100, record.substr(0, 10));
    EXPECT_EQ(dialog_.m_bTiming.load(), 1);
    TickAt(121, record.substr(10, 5));
    EXPECT_EQ(TimeoutsPosted(), 1);
    // The half kept from before the quiet spell is dropped with the report:
    // the rest alone makes no record, the next whole record comes through.
    TickAt(122, record.substr(15));
    EXPECT_EQ(g_lstResponse.GetCount(), 0u);
    TickAt(123, record);
    EXPECT_EQ(g_lstResponse.GetCount(), 1u);
}

TEST_F(PollerTest, ArmingAgainKeepsTheSpellsStart) {
    dialog_.SetWatch(1);
    TickAt(100);
    TickAt(110);
    dialog_.SetWatch(1);
    TickAt(121);
    EXPECT_EQ(TimeoutsPosted(), 1);
}

TEST_F(PollerTest, DisarmedWatchdogNeverFires) {
    TickAt(100);
    TickAt(1000);
    EXPECT_EQ(dialog_.m_bTiming.load(), 0);
    dialog_.SetWatch(1);
    TickAt(1001);
    dialog_.SetWatch(0);
    TickAt(2000);
    EXPECT_EQ(TimeoutsPosted(), 0);
}

TEST_F(PollerTest, UniformReadsAreDiscardedButTraced) {
    TickAt(1, "%");
    TickAt(2, std::string(5000, '\xFF'));
    TickAt(3, std::string(5000, '\0'));
    EXPECT_EQ(dialog_.m_pBuffer, nullptr);
    EXPECT_EQ(g_bAppend, 0);
    TickAt(4, "%-");  // two different bytes go on to the parser
    EXPECT_NE(dialog_.m_pBuffer, nullptr);
    EXPECT_EQ(g_bAppend, 1);
    g_fileData.Flush();
    EXPECT_EQ(sandbox_.ReadTrace("Data.tmp"),
              "%" + std::string(5000, '\xFF') + std::string(5000, '\0') + "%-");
}

TEST_F(PollerTest, ReadsAtMostFiveThousandBytesPerTick) {
    device_->Feed(std::string(12000, 'x') + "y");
    dialog_.OnTimer(kPollTimerId);
    dialog_.OnTimer(kPollTimerId);
    EXPECT_FALSE(device_->Drained());
    dialog_.OnTimer(kPollTimerId);
    EXPECT_TRUE(device_->Drained());
}

TEST_F(PollerTest, FailedReadIsAQuietTick) {
    dialog_.SetWatch(1);
    device_->failRead = true;
    TickAt(100, "whatever");
    EXPECT_EQ(dialog_.m_bTiming.load(), 1);
}

TEST(IsUniformTest, ComparesEveryByteWithTheFirst) {
    const std::uint8_t data[] = {7, 7, 7, 8};
    EXPECT_EQ(CHideDialog::IsUniform(data, 0), 1);
    EXPECT_EQ(CHideDialog::IsUniform(data, 1), 1);
    EXPECT_EQ(CHideDialog::IsUniform(data, 3), 1);
    EXPECT_EQ(CHideDialog::IsUniform(data, 4), 0);
}

}  // namespace
}  // namespace qm
