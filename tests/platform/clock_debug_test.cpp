/*
 * Checks that Sleep, GetTickCount and CurrentTime are served by the clock given to SetClock, and
 * that debug text goes to the function given to SetDebugSink. Both settings outlive a single test,
 * so each fixture puts the default back in TearDown, even after a failed assertion. The last test
 * needs no fixture: it clears the sink itself and captures the standard streams to see that
 * nothing comes out.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "quelmorn/platform.h"

using namespace qm::win32;  // the Win32 calls, as <windows.h> gives them

namespace {

using qm::platform::Clock;
using qm::platform::SetClock;

class FakeClock : public Clock {
public:
    DWORD TickCount() override { return ticks; }
    std::int64_t Now() override { return now; }
    void Sleep(DWORD milliseconds) override {
        ticks += milliseconds;
        slept.push_back(milliseconds);
    }
    // Starts 256 below the 32-bit wrap, so sleeps of 10200 ms in all carry the count past zero to
    // 9944.
    DWORD ticks = 0xFFFFFF00u;
    std::int64_t now = 1234567890;
    std::vector<DWORD> slept;
};

class Clocks : public ::testing::Test {
protected:
    void TearDown() override { SetClock(nullptr); }
};

TEST_F(Clocks, InstalledClockServesSleepTicksAndTime) {
    auto fake = std::make_shared<FakeClock>();
    SetClock(fake);
    const auto start = std::chrono::steady_clock::now();
    Sleep(10000);
    Sleep(200);
    // Real time shows that Sleep did not block: 10.2 seconds were asked for, yet less than 5 may
    // pass.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(fake->slept, (std::vector<DWORD>{10000, 200}));
    EXPECT_EQ(GetTickCount(), 0xFFFFFF00u + 10200u);  // wrapped, as tick counts do
    EXPECT_EQ(qm::platform::CurrentTime(), 1234567890);
}

TEST_F(Clocks, NullRestoresTheSystemClock) {
    SetClock(std::make_shared<FakeClock>());
    SetClock(nullptr);
    const DWORD before = GetTickCount();
    Sleep(20);
    // Unsigned subtraction gives the right difference even if the count wraps between the two
    // readings.
    const DWORD elapsed = GetTickCount() - before;
    EXPECT_GE(elapsed, 20u);
    EXPECT_LT(elapsed, 5000u);
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    EXPECT_LE(std::abs(qm::platform::CurrentTime() - now), 2);
}

class DebugTrace : public ::testing::Test {
protected:
    void SetUp() override {
        qm::platform::SetDebugSink([this](const std::string& line) { lines_.push_back(line); });
    }
    void TearDown() override { qm::platform::SetDebugSink({}); }
    std::vector<std::string> lines_;
};

TEST_F(DebugTrace, FormattedTextAndDebugStringsReachTheSink) {
    qm::platform::DebugTrace("g_bPreview = %d, %s\n", 1, "page");
    OutputDebugStringA("UseTime = 200\r\n");
    OutputDebugStringA(nullptr);
    // The null string adds no line, hence two and not three.
    ASSERT_EQ(lines_.size(), 2u);
    EXPECT_EQ(lines_[0], "g_bPreview = 1, page\n");
    EXPECT_EQ(lines_[1], "UseTime = 200\r\n");
}

TEST_F(DebugTrace, LongTextIsNotCut) {
    const std::string longText(3000, 'x');
    qm::platform::DebugTrace("[%s]", longText.c_str());
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0], "[" + longText + "]");
}

TEST(DebugTraceDefault, DiscardedAndNeverOnStandardOutput) {
    const char* flag = getenv("QUELMORN_DEBUG");
    if (flag != nullptr && std::strcmp(flag, "1") == 0) {
        GTEST_SKIP() << "QUELMORN_DEBUG=1 sends the trace to standard error";
    }
    // An empty function removes the sink, which leaves the default handling under test.
    qm::platform::SetDebugSink({});
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    qm::platform::DebugTrace("trace %d\n", 1);
    OutputDebugStringA("debug string\n");
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(err, "");
    EXPECT_EQ(out, "");
}

}  // namespace
