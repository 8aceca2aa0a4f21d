// The Linux device behind "\\.\DOLV1", driven through a pseudo-terminal, and
// the parsing of the printer driver's device-ID answer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "device_id.h"
#include "quelmorn/platform.h"

using namespace qm::win32;  // the Win32 calls, as <windows.h> gives them

namespace {

// The test plays the printer on the master side, while the layer under test opens the slave side
// as its port.
class PseudoTerminalDevice : public ::testing::Test {
protected:
    // A skip or failed ASSERT here keeps the test body from running, but gtest still calls
    // TearDown, which therefore checks each handle.
    void SetUp() override {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        // The slave side cannot be opened until grantpt and unlockpt have both succeeded.
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
            GTEST_SKIP() << "no pseudo-terminals here";
        }
        // ptsname returns a static buffer that a later call may overwrite, so the name is copied
        // at once.
        const std::string slave = ptsname(master_);
        // Raw mode, so that bytes pass through unchanged and unechoed.
        slaveKeeper_ = open(slave.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(slaveKeeper_, 0);
        termios raw{};
        // cfmakeraw changes only some of the settings, so the current ones are read first.
        ASSERT_EQ(tcgetattr(slaveKeeper_, &raw), 0);
        cfmakeraw(&raw);
        ASSERT_EQ(tcsetattr(slaveKeeper_, TCSANOW, &raw), 0);
        // Must be set before CreateFileA, so that the port name leads to this terminal.
        setenv(qm::platform::kDeviceEnvironment, slave.c_str(), 1);
        port_ = CreateFileA("\\\\.\\DOLV1", GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(port_, INVALID_HANDLE_VALUE);
    }

    void TearDown() override {
        if (port_ != INVALID_HANDLE_VALUE) {
            CloseHandle(port_);
        }
        unsetenv(qm::platform::kDeviceEnvironment);
        if (slaveKeeper_ >= 0) {
            close(slaveKeeper_);
        }
        if (master_ >= 0) {
            close(master_);
        }
    }

    void SetTimeouts(DWORD interval, DWORD readTotal, DWORD writeTotal) {
        // The two zeros are the per-byte multipliers, so the totals do not grow with the size of a
        // request. SetTimeouts(1000, 20000, 8000) allows 20 seconds for a read and 8 for a write,
        // whatever its length.
        COMMTIMEOUTS t{interval, 0, readTotal, 0, writeTotal};
        ASSERT_TRUE(SetCommTimeouts(port_, &t));
    }

    std::string ReadFromMaster(std::size_t expected) {
        std::string text;
        char buffer[256];
        // One read may return only part of the data. On an error or end of file the short text is
        // returned, and the caller's comparison fails.
        while (text.size() < expected) {
            const ssize_t n = read(master_, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text;
    }

    int master_ = -1;
    // Keeps one slave descriptor open for the whole test, so the raw settings last and reads on
    // the master do not fail for want of an open slave.
    int slaveKeeper_ = -1;
    HANDLE port_ = INVALID_HANDLE_VALUE;
};

TEST_F(PseudoTerminalDevice, ReadWithNothingReadyReturnsAtOnce) {
    // The read time-outs bound a read that has begun; with nothing ready the
    // read does not wait for data that may never come (it would hold the
    // port against every command's write meanwhile).
    SetTimeouts(1000, 20000, 8000);
    char buffer[5000];
    // Starts at a value that cannot pass, so the zero expected below must have been stored by
    // ReadFile.
    DWORD got = 99;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(ReadFile(port_, buffer, sizeof buffer, &got, nullptr));
    // Far below the 20 second read total, so a read that waited out its time would be caught,
    // while a slow machine still passes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(got, 0u);
}

TEST_F(PseudoTerminalDevice, ReadReturnsWhatIsReadyWithoutWaitingToFillTheBuffer) {
    SetTimeouts(1000, 5000, 8000);
    ASSERT_EQ(write(master_, "%-123S", 6), 6);
    char buffer[5000];
    DWORD got = 0;
    const auto start = std::chrono::steady_clock::now();
    // The bytes may trickle through the terminal: take what comes first.
    std::string text;
    // A read may bring fewer than six bytes, or none, so the loop gathers them. Its 2 second bound
    // is below the 5 second read total, which exposes a read that waits to fill the buffer.
    while (text.size() < 6 && std::chrono::steady_clock::now() - start < std::chrono::seconds(2)) {
        ASSERT_TRUE(ReadFile(port_, buffer, sizeof buffer, &got, nullptr));
        text.append(buffer, got);
    }
    EXPECT_EQ(text, "%-123S");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST_F(PseudoTerminalDevice, ReadNeverExceedsTheSizeAsked) {
    SetTimeouts(1000, 1000, 8000);
    ASSERT_EQ(write(master_, "abcdefgh", 8), 8);
    char buffer[4] = {};
    DWORD got = 0;
    // Asks for three bytes of a four-byte buffer; the zeroed fourth byte shows whether the read
    // went too far.
    ASSERT_TRUE(ReadFile(port_, buffer, 3, &got, nullptr));
    EXPECT_GE(got, 1u);
    EXPECT_LE(got, 3u);
    // Compares only as much as arrived: if got is 2, the text must be "ab".
    EXPECT_EQ(std::string(buffer, got), std::string("abc").substr(0, got));
    EXPECT_EQ(buffer[3], 0);
}

TEST_F(PseudoTerminalDevice, WriteReachesTheOtherSide) {
    SetTimeouts(1000, 1000, 8000);
    // The escape and line-end bytes would show any terminal translation, such as a line feed
    // turned into CR LF. The '%' is no hex digit, so it ends the \x1b escape.
    const std::string job = "\x1b%-12345X@PJL SCAN FILEINFO \r\n\x1b%-12345X";
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(port_, job.data(), static_cast<DWORD>(job.size()), &written, nullptr));
    EXPECT_EQ(written, job.size());
    EXPECT_EQ(ReadFromMaster(job.size()), job);
}

TEST_F(PseudoTerminalDevice, DeviceIdQueryFailsOnWhatIsNotAPrinter) {
    char id[200];
    // Not zero at the start, so the check below proves that a failed query clears the count.
    DWORD returned = 5;
    EXPECT_FALSE(DeviceIoControl(port_, IOCTL_PAR_QUERY_DEVICE_ID, nullptr, 0, id, sizeof id,
                                 &returned, nullptr));
    EXPECT_EQ(returned, 0u);
}

TEST_F(PseudoTerminalDevice, HandleIsGoneAfterClose) {
    ASSERT_TRUE(CloseHandle(port_));
    const HANDLE closed = port_;
    // Cleared so that TearDown does not close the same handle a second time.
    port_ = INVALID_HANDLE_VALUE;
    DWORD n = 0;
    EXPECT_FALSE(WriteFile(closed, "x", 1, &n, nullptr));
}

struct DeviceIdCase {
    const char* name;
    std::vector<unsigned char> answer;
    // The room offered to ExtractDeviceId, which may be smaller than the ID.
    std::size_t outSize;
    std::string expected;
};

void PrintTo(const DeviceIdCase& c, std::ostream* os) {
    *os << c.name;
}

// Builds an answer as two length bytes, high byte first, followed by the text. The length is
// passed separately so that a case can state a wrong one. Answer(13, "MFG:X;MDL:Y") starts with
// 0x00 0x0D: 11 characters plus the 2 length bytes.
std::vector<unsigned char> Answer(unsigned length, const std::string& text) {
    std::vector<unsigned char> bytes(2 + text.size());
    bytes[0] = static_cast<unsigned char>(length >> 8);
    bytes[1] = static_cast<unsigned char>(length & 0xFF);
    std::memcpy(bytes.data() + 2, text.data(), text.size());
    return bytes;
}

class DeviceIdAnswers : public ::testing::TestWithParam<DeviceIdCase> {};

TEST_P(DeviceIdAnswers, TakesTheIdWithinWhatWasReceived) {
    const DeviceIdCase& c = GetParam();
    // Eight extra '#' bytes after the offered room reveal any write past outSize.
    std::vector<char> out(c.outSize + 8, '#');
    const std::size_t n = qm::platform::detail::ExtractDeviceId(c.answer.data(), c.answer.size(),
                                                                out.data(), c.outSize);
    EXPECT_EQ(std::string(out.data(), n), c.expected);
    for (std::size_t i = c.outSize; i < out.size(); ++i) {
        EXPECT_EQ(out[i], '#') << "written past the output at " << i;
    }
}

// The stated length includes its own two bytes, so 8 yields the six characters "CMD:PJ". The
// result is also cut to what was received (0xFFFF gives just "MDL:Z;") and to the output size
// (eight characters into four gives "MFG:"). A length of 0 or 1 must give an empty ID, where
// subtracting 2 without a check would wrap to a huge unsigned value.
INSTANTIATE_TEST_SUITE_P(
    LinuxDevice, DeviceIdAnswers,
    ::testing::Values(
        DeviceIdCase{"exact", Answer(13, "MFG:X;MDL:Y"), 200, "MFG:X;MDL:Y"},
        DeviceIdCase{"length_counts_itself", Answer(8, "CMD:PJL;"), 200, "CMD:PJ"},
        DeviceIdCase{"length_past_the_answer", Answer(0xFFFF, "MDL:Z;"), 200, "MDL:Z;"},
        DeviceIdCase{"output_smaller", Answer(10, "MFG:ABCD"), 4, "MFG:"},
        DeviceIdCase{"empty_id", Answer(2, "junk"), 200, ""},
        DeviceIdCase{"length_below_two", Answer(1, "junk"), 200, ""},
        DeviceIdCase{"zero_length", Answer(0, "junk"), 200, ""},
        DeviceIdCase{"only_length_bytes", Answer(40, ""), 200, ""},
        DeviceIdCase{"one_byte", {0x01}, 200, ""}),
    [](const auto& tp) { return std::string(tp.param.name); });

}  // namespace
