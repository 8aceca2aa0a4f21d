// The scan command set through SendCommand, against a fake device whose
// replies come back through the real port thread and parser.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "support/connection_access.h"
#include "pipeline/hide_dialog.h"
#include "quelmorn/quelmorn.h"
#include "base/data_block.h"
#include "support/test_support.h"

namespace qm {
namespace {

using test::HostWindow;
using test::Record;
using test::Words;

// The command line inside a job as the library frames it.
std::string CommandOf(const std::string& job) {
    // A job is head, command line, tail. The head is 15 characters and the tail 13, so a job of
    // exactly 28 characters yields an empty command line.
    const std::string head = "\x1b%-12345X@PJL\r\n";
    const std::string tail = "\r\n\x1b%-12345X\r\n";
    // Calling rfind with position 0 only tests for a prefix. The size test must come before the
    // substr below, because the unsigned length passed there would wrap round for a job shorter
    // than head and tail together. The marker text matches no reply prefix, so a badly framed job
    // gets no answer and shows up in Commands().
    if (job.rfind(head, 0) != 0 || job.size() < head.size() + tail.size()) return "<bad frame>";
    return job.substr(head.size(), job.size() - head.size() - tail.size());
}

// The offset counts bytes, not words. memcpy reads in host byte order and works at an unaligned
// offset, so the value is what a caller of the library would see after decoding.
std::uint16_t Word16(const CommandResult& r, int offset) {
    std::uint16_t w;
    std::memcpy(&w, r.bytes + offset, 2);
    return w;
}
std::uint32_t Word32(const CommandResult& r, int offset) {
    std::uint32_t d;
    std::memcpy(&d, r.bytes + offset, 4);
    return d;
}

// Each test opens a real port on the fake device and talks to it through Send(). A write runs the
// handler installed in SetUp, which looks the command line up in replies_ and feeds the answer
// back. A command with no entry there gets no reply, which is how the tests produce the no-reply
// outcome.
class SendCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        // This event is manual reset, the next one auto reset. Both start unsignalled, and a
        // successful wait on nextEvent_ also consumes its signal.
        bmpEvent_ = CreateEventA(nullptr, 1, 0, nullptr);
        nextEvent_ = CreateEventA(nullptr, 0, 0, nullptr);
        ASSERT_EQ(OpenPort(window_.hwnd(), bmpEvent_, nextEvent_, 1), 0);
        // Replies come back through the port thread, so no test body may send before this
        // succeeds. A failed ASSERT here skips the test body, but TearDown still runs.
        ASSERT_TRUE(qm::test::State().WaitForPoller(5000));
        device_->OnWrite([this](const std::string& job) {
            const std::string command = CommandOf(job);
            // The loop does not stop at the first hit, so every registered prefix that fits the
            // line feeds its reply. Prefixes used together in a test must therefore not be
            // prefixes of one another, or one command would get two replies.
            for (const auto& [prefix, reply] : replies_) {
                if (command.rfind(prefix, 0) == 0) device_->Feed(reply);
            }
        });
        // 0xEE marks bytes the library has not written. A word that still reads 0xEEEE was left
        // alone, whereas 0 means it was actively cleared.
        std::memset(result_.bytes, 0xEE, sizeof result_.bytes);
    }
    // The port was given both events in OpenPort, so it has to be closed before the handles are.
    void TearDown() override {
        ClosePort();
        CloseHandle(bmpEvent_);
        CloseHandle(nextEvent_);
    }
    // The device answers a command line starting with `prefix` with `reply`.
    void Answer(const std::string& prefix, const std::string& reply) { replies_[prefix] = reply; }
    // All sends share result_, and nothing here refills it. A test that checks for untouched bytes
    // after more than one send must set the 0xEE pattern again itself.
    int Send(int code, int a1 = 0, int a2 = 0, int a3 = 0, int a4 = 0, int a5 = 0) {
        return SendCommand(code, a1, a2, a3, a4, a5, &result_);
    }
    // Returns the lines of all jobs the device has recorded, oldest first, so a test with several
    // sends compares the whole sequence at once.
    std::vector<std::string> Commands() {
        std::vector<std::string> lines;
        for (const std::string& job : device_->Writes()) lines.push_back(CommandOf(job));
        return lines;
    }
    int Watching() const { return qm::test::State().watchdog.bWatch.load(); }

    test::Sandbox sandbox_;
    test::ClockScope clock_{std::make_shared<test::ScaledClock>(20)};
    test::FakeDeviceScope device_;
    test::HostWindow window_;
    HANDLE bmpEvent_ = nullptr;
    HANDLE nextEvent_ = nullptr;
    // Keyed by the start of the command line. Answering the same prefix again replaces the earlier
    // reply, which lets a test change the data between two sends.
    std::map<std::string, std::string> replies_;
    CommandResult result_{};
};

// The args are in the order of the SendCommand parameters, while the line shows the order on the
// wire. Arguments left out of a row are 0.
struct JobCase {
    int code;
    int args[5];
    const char* line;
};

TEST_F(SendCommandTest, WritesEachCommandWithItsNumbersInOrder) {
    // The wire order differs by command: START sends its five numbers reversed, while PAGESTART
    // swaps only the first two, so {1, 2, 3, 4} becomes 2.1.3.4. The high half of a code is
    // ignored: 0xFFFF21C1 has the low word 0x21C1, which is 8641, and still sends BOXINFO. The
    // lowest int is written as a subtraction because 2147483648 does not fit an int literal.
    const JobCase cases[] = {
        {QM_CMD_VERSION, {}, "@PJL SCAN VERSION"},
        {0x30001, {}, "@PJL SCAN VERSION"},
        {QM_CMD_START, {1, 2, 3, 4, 5}, "@PJL SCAN START 5.4.3.2.1"},
        {QM_CMD_TREATERROR, {-7}, "@PJL SCAN TREATERROR -7"},
        {QM_CMD_FILESTART, {4, 2, -1}, "@PJL SCAN FILESTART 2.4.-1"},
        {QM_CMD_DEL, {3, 1, 0}, "@PJL SCAN DEL 1.3.0"},
        {QM_CMD_BOXINFO, {3, 1}, "@PJL SCAN BOXINFO 1.3"},
        {static_cast<int>(0xFFFF21C1u), {3, 1}, "@PJL SCAN BOXINFO 1.3"},
        {QM_CMD_FILEINFO, {10, -2, 5}, "@PJL SCAN FILEINFO -2.10.5"},
        {QM_CMD_PAGESTART, {1, 2, 3, 4}, "@PJL SCAN PAGESTART 2.1.3.4"},
        {QM_CMD_GETNAME, {9, 9, 9, 9, 9}, "@PJL SCAN GETNAME"},
        {QM_CMD_ALLBOXINFO, {}, "@PJL SCAN ALLBOXINFO"},
        {QM_CMD_START, {-2147483647 - 1, 0, 0, 0, 65536}, "@PJL SCAN START 65536.0.0.0.-2147483648"},
    };
    // Every command in the table needs an answer, or its send would end with status 3 instead of
    // 0. The three file commands share reply code 8642 and its 22-byte layout.
    const std::string fileInfo = Record(8642, 0, std::string(22, '\0'));
    Answer("@PJL SCAN VERSION", Record(1, 0, Words({1})));
    Answer("@PJL SCAN START", Record(8576, 0, Words({1})));
    Answer("@PJL SCAN TREATERROR", Record(8577, 0, ""));
    Answer("@PJL SCAN FILESTART", fileInfo);
    Answer("@PJL SCAN DEL", Record(8582, 0, Words({0})));
    Answer("@PJL SCAN BOXINFO", Record(8641, 0, std::string(24, '\0')));
    Answer("@PJL SCAN FILEINFO", fileInfo);
    Answer("@PJL SCAN PAGESTART", fileInfo);
    Answer("@PJL SCAN GETNAME", Record(8648, 0, std::string(320, '\0')));
    Answer("@PJL SCAN ALLBOXINFO", Record(8649, 0, std::string(42, '\0')));
    std::vector<std::string> expected;
    for (const JobCase& c : cases) {
        EXPECT_EQ(Send(c.code, c.args[0], c.args[1], c.args[2], c.args[3], c.args[4]), 0) << c.line;
        expected.push_back(c.line);
        // Flags left by one command would change the next one. FILESTART, for example, ends with
        // status 3 when bFileMode is already set. The device's record of writes survives the
        // reset, so the comparison after the loop still covers all rows.
        Reset();
    }
    EXPECT_EQ(Commands(), expected);
}

TEST_F(SendCommandTest, UnknownCodeSendsNothing) {
    // 8643 and 8645 to 8647 lie between codes that are in use, so a range test in place of exact
    // matches would fail here.
    for (int code : {8643, 8645, 8646, 8647, 0, 0x2183}) {
        // Set before each send to show that even a code with no command behind it clears a
        // previous cancel.
        qm::test::State().bCancel = 1;
        EXPECT_EQ(Send(code, 1, 2, 3), 0);
        EXPECT_EQ(qm::test::State().bCancel.load(), 0);
    }
    EXPECT_TRUE(device_->Writes().empty());
    for (unsigned char b : result_.bytes) ASSERT_EQ(b, 0xEE);
}

// Bytes count up from 1, so each pair of neighbours forms a different word and a field decoded
// from the wrong offset cannot pass by chance. Offset 0 gives 0x0102, offset 18 gives 0x1314.
std::string Pattern(int n) {
    std::string data;
    for (int i = 0; i < n; ++i) data += static_cast<char>(i + 1);
    return data;
}
// The casts stop a byte of 0x80 or more from being sign extended where char is signed.
int BE(const std::string& data, int offset) {
    return static_cast<unsigned char>(data[offset]) * 256 + static_cast<unsigned char>(data[offset + 1]);
}

TEST_F(SendCommandTest, DecodesEveryReplyLayout) {
    const std::string data = Pattern(42);
    Answer("@PJL SCAN VERSION", Record(1, 0, data));
    ASSERT_EQ(Send(QM_CMD_VERSION), 0);
    // The device sends the high byte first. Reading 0x0102 in host order shows that the library
    // has already swapped the bytes.
    EXPECT_EQ(Word16(result_, 0), 0x0102);

    Answer("@PJL SCAN BOXINFO", Record(8641, 0, data));
    ASSERT_EQ(Send(QM_CMD_BOXINFO, 1, 1), 0);
    // The 24 reply bytes become 12 words at the same offsets, with only the byte order changed.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(Word16(result_, 2 * i), BE(data, 2 * i)) << i;

    Answer("@PJL SCAN ALLBOXINFO", Record(8649, 0, data));
    ASSERT_EQ(Send(QM_CMD_ALLBOXINFO), 0);
    // The first word of this reply is not copied: result word 0 comes from reply bytes 2 and 3,
    // and word 19 from bytes 40 and 41. That is why the reply is 42 bytes long for 40 bytes of
    // result.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(Word16(result_, 2 * i), BE(data, 2 + 2 * i)) << i;

    // Names arrive in 16-byte slots and are stored in 17-byte slots, which leaves room for a
    // terminator. Slot 1 moves from 16 to 17, slot 2 from 32 to 34 and slot 3 from 48 to 51. The
    // second name fills its slot completely and so has no zero byte in the reply; the one at
    // result byte 33 must come from the library.
    std::string names(320, '\0');
    names.replace(0, 5, "ALPHA");
    names.replace(16, 16, "ABCDEFGHIJKLMNOP");
    names.replace(48, 3, "XYZ");
    Answer("@PJL SCAN GETNAME", Record(8648, 0, names));
    ASSERT_EQ(Send(QM_CMD_GETNAME), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(result_.bytes), "ALPHA");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(result_.bytes + 17), 17),
              std::string("ABCDEFGHIJKLMNOP") + '\0');
    EXPECT_EQ(result_.bytes[34], 0);  // an empty name
    EXPECT_STREQ(reinterpret_cast<const char*>(result_.bytes + 51), "XYZ");

    for (int code : {QM_CMD_FILEINFO, QM_CMD_FILESTART, QM_CMD_PAGESTART}) {
        // The three commands decode into the same place, so without a refill the values of the
        // previous round could hide a field that is no longer written.
        std::memset(result_.bytes, 0xEE, sizeof result_.bytes);
        Answer("@PJL SCAN FILEINFO", Record(8642, 0, data));
        Answer("@PJL SCAN FILESTART", Record(8642, 0, data));
        Answer("@PJL SCAN PAGESTART", Record(8642, 0, data));
        ASSERT_EQ(Send(code, 1, 1, 1), 0) << code;
        EXPECT_EQ(Word16(result_, 0), BE(data, 0));
        // The fields at result offsets 4, 8 and 12 are 32 bits wide although the reply carries
        // 16-bit words. Comparing all four bytes also checks that the upper half is zero.
        EXPECT_EQ(Word32(result_, 4), static_cast<std::uint32_t>(BE(data, 2)));
        EXPECT_EQ(Word32(result_, 8), static_cast<std::uint32_t>(BE(data, 18)));
        // PAGESTART stores 0 here, even though the reply does hold a word at byte 20.
        EXPECT_EQ(Word32(result_, 12),
                  code == QM_CMD_PAGESTART ? 0u : static_cast<std::uint32_t>(BE(data, 20)));
        // Each pair is a result offset and the reply byte it comes from. The distance is not
        // constant: it is 10 for the first two pairs and 12 from offset 22 on, because result
        // offset 20 is skipped.
        for (auto [offset, byte] : {std::pair{16, 6}, {18, 8}, {22, 10}, {24, 12}, {26, 14}, {28, 16}}) {
            EXPECT_EQ(Word16(result_, offset), BE(data, byte)) << offset;
        }
        // Starting a file or page transfer also keeps the reply's page count, at byte 18, in the
        // shared state. FILEINFO is only a query and is left out of this check.
        if (code != QM_CMD_FILEINFO) {
            EXPECT_EQ(qm::test::State().nPageTotal.load(), BE(data, 18));
        }
        Reset();
    }
}

TEST_F(SendCommandTest, ShortRepliesAreNeverReadPastTheirEnd) {
    struct Short {
        int code;
        const char* prefix;
        int reply;
    } cases[] = {
        {QM_CMD_VERSION, "@PJL SCAN VERSION", 1},     {QM_CMD_START, "@PJL SCAN START", 8576},
        {QM_CMD_DEL, "@PJL SCAN DEL", 8582},          {QM_CMD_BOXINFO, "@PJL SCAN BOXINFO", 8641},
        {QM_CMD_ALLBOXINFO, "@PJL SCAN ALLBOXINFO", 8649}, {QM_CMD_GETNAME, "@PJL SCAN GETNAME", 8648},
        {QM_CMD_FILEINFO, "@PJL SCAN FILEINFO", 8642}, {QM_CMD_FILESTART, "@PJL SCAN FILESTART", 8642},
        {QM_CMD_PAGESTART, "@PJL SCAN PAGESTART", 8642},
    };
    for (const Short& c : cases) {
        // The lengths cover an empty reply, half a word, a word and a half, and a reply that ends
        // inside the later fields.
        for (int length : {0, 1, 3, 19}) {
            replies_.clear();
            Answer(c.prefix, Record(c.reply, 0, std::string(static_cast<std::size_t>(length), 'A')));
            std::memset(result_.bytes, 0xEE, sizeof result_.bytes);
            ASSERT_EQ(Send(c.code, 1, 1, 1), 0) << c.prefix << " " << length;
            // What the reply does not reach reads as 0.
            if (c.code == QM_CMD_GETNAME) {
                // The second name starts at reply byte 16, so a 19-byte reply gives it 3
                // characters and the shorter ones leave it empty.
                EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(result_.bytes + 17)),
                          length > 16 ? static_cast<std::size_t>(length - 16) : 0u);
            } else if (c.code == QM_CMD_ALLBOXINFO || length < 2) {
                // ALLBOXINFO takes its first word from reply bytes 2 and 3 and so needs at least 4
                // bytes. For the others a single byte is not enough, and half a word reads as 0,
                // not as 0x4100.
                EXPECT_EQ(Word16(result_, 0), length >= 4 ? 0x4141 : 0) << c.prefix << " " << length;
            } else {
                EXPECT_EQ(Word16(result_, 0), 0x4141);
            }
            if (length < 18) {
                // In the file layout this word comes from reply bytes 16 and 17, so the 19-byte
                // reply is exempt. For the others, 0 in place of 0xEEEE shows that the result is
                // cleared beyond the fields that were filled.
                EXPECT_EQ(Word16(result_, 28), 0) << c.prefix;
            }
            Reset();
        }
    }
}

// The flags each command leaves behind, by outcome.
enum class Outcome { Claimed, NoReply, WriteFailed, Busy };

// The fields up to presetFileMode set the scene; the rest are the expected return value and state.
// When mark is set, result word 0 must hold QM_NO_REPLY_MARK.
struct FlagCase {
    const char* name;
    int code;
    int arg1;
    Outcome outcome;
    int presetFileMode;
    int status;
    int waitData;
    int fileMode;
    int preview;
    int watching;
    bool mark;
};

// The fixture already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class FlagTest : public SendCommandTest, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(FlagTest, LeavesTheTabledFlags) {
    const FlagCase& c = GetParam();
    // All claimed cases share this buffer, so it is as long as the longest reply they need, the 42
    // bytes of ALLBOXINFO.
    std::string data(42, '\0');
    data[1] = 5;  // word 0 = 5: a START reply that refuses the scan
    data[19] = 3;  // page count 3
    const std::map<int, std::pair<const char*, int>> replyOf = {
        {QM_CMD_VERSION, {"@PJL SCAN VERSION", 1}},    {QM_CMD_START, {"@PJL SCAN START", 8576}},
        {QM_CMD_TREATERROR, {"@PJL SCAN TREATERROR", 8577}},
        {QM_CMD_FILESTART, {"@PJL SCAN FILESTART", 8642}},
        {QM_CMD_FILEINFO, {"@PJL SCAN FILEINFO", 8642}}, {QM_CMD_PAGESTART, {"@PJL SCAN PAGESTART", 8642}},
        {QM_CMD_BOXINFO, {"@PJL SCAN BOXINFO", 8641}},  {QM_CMD_GETNAME, {"@PJL SCAN GETNAME", 8648}},
        {QM_CMD_DEL, {"@PJL SCAN DEL", 8582}},          {QM_CMD_ALLBOXINFO, {"@PJL SCAN ALLBOXINFO", 8649}},
    };
    if (c.outcome == Outcome::Claimed) {
        const auto& [prefix, reply] = replyOf.at(c.code);
        Answer(prefix, Record(reply, 0, data));
    }
    if (c.outcome == Outcome::WriteFailed) device_->failWrite = true;
    if (c.outcome == Outcome::Busy) {
        // A printer list with an entry on LPT1: is what makes the library report the port as busy.
        platform::SetPrinterSource([] {
            return std::vector<platform::PrinterEntry>{{"P", "LPT1:", 0, 1}};
        });
    }
    // FileStartInScan depends on this value: the device does answer, yet with bFileMode at 1 the
    // command ends with status 3 and the mark. The same exchange with 0 succeeds.
    qm::test::State().bFileMode = c.presetFileMode;
    EXPECT_EQ(Send(c.code, c.arg1, 1, 1), c.status);
    // The printer source is not part of the fixture, so it is cleared here straight after the
    // send, before it can affect a later test. The checks before and after do not abort, so this
    // line is reached even when one fails.
    platform::SetPrinterSource({});
    EXPECT_EQ(qm::test::State().bWaitData.load(), c.waitData);
    EXPECT_EQ(qm::test::State().bFileMode.load(), c.fileMode);
    EXPECT_EQ(qm::test::State().bPreview.load(), c.preview);
    EXPECT_EQ(Watching(), c.watching);
    if (c.mark) {
        EXPECT_EQ(Word16(result_, 0), QM_NO_REPLY_MARK);
    } else if (c.outcome != Outcome::Claimed) {
        EXPECT_EQ(Word16(result_, 0), 0xEEEE);  // untouched
    }
    if (c.status == QM_ERR_WRITE || c.status == QM_ERR_BUSY) {
        // A failed write or a busy port also tells the host window to close, so the caller learns
        // of it by message as well as by status.
        MSG msg;
        EXPECT_TRUE(window_.WaitFor(WM_CLOSE, &msg, 1000));
    }
}

constexpr Outcome kClaimed = Outcome::Claimed;
constexpr Outcome kNoReply = Outcome::NoReply;
constexpr Outcome kFailed = Outcome::WriteFailed;
constexpr Outcome kBusy = Outcome::Busy;

// Some patterns in the rows: a failed or busy send leaves the watchdog off, while a missing reply
// leaves it on except for VERSION. Only VERSION, FILESTART and PAGESTART write the mark.
// TREATERROR 0 clears a preset bFileMode, and TREATERROR 1 keeps it and starts waiting for data.
INSTANTIATE_TEST_SUITE_P(
    Commands, FlagTest,
    ::testing::Values(
        //        name                  code               a1 outcome  FM st wd fm pv watch mark
        FlagCase{"VersionClaimed", QM_CMD_VERSION, 0, kClaimed, 0, 0, 0, 0, 0, 0, false},
        FlagCase{"VersionNoReply", QM_CMD_VERSION, 0, kNoReply, 0, 3, 0, 0, 0, 0, true},
        FlagCase{"VersionFailed", QM_CMD_VERSION, 0, kFailed, 0, 1, 0, 0, 0, 0, false},
        FlagCase{"StartRefused", QM_CMD_START, 0, kClaimed, 0, 0, 0, 0, 0, 1, false},
        FlagCase{"StartNoReply", QM_CMD_START, 0, kNoReply, 0, 3, 0, 1, 0, 1, false},
        FlagCase{"StartFailed", QM_CMD_START, 0, kFailed, 0, 1, 0, 0, 0, 0, false},
        FlagCase{"StartBusy", QM_CMD_START, 0, kBusy, 0, 2, 0, 0, 0, 0, false},
        FlagCase{"TreatError0", QM_CMD_TREATERROR, 0, kClaimed, 1, 0, 0, 0, 0, 0, false},
        FlagCase{"TreatError1", QM_CMD_TREATERROR, 1, kClaimed, 1, 0, 1, 1, 0, 0, false},
        FlagCase{"TreatErrorNoReply", QM_CMD_TREATERROR, 1, kNoReply, 1, 3, 0, 1, 0, 1, false},
        FlagCase{"TreatErrorFailed", QM_CMD_TREATERROR, 0, kFailed, 1, 1, 0, 0, 0, 0, false},
        FlagCase{"FileStartClaimed", QM_CMD_FILESTART, 0, kClaimed, 0, 0, 1, 0, 0, 1, false},
        FlagCase{"FileStartNoReply", QM_CMD_FILESTART, 0, kNoReply, 0, 3, 0, 0, 0, 1, true},
        FlagCase{"FileStartInScan", QM_CMD_FILESTART, 0, kClaimed, 1, 3, 0, 1, 0, 1, true},
        FlagCase{"FileStartFailed", QM_CMD_FILESTART, 0, kFailed, 0, 1, 0, 0, 0, 0, false},
        FlagCase{"FileInfoClaimed", QM_CMD_FILEINFO, 0, kClaimed, 1, 0, 0, 0, 0, 0, false},
        FlagCase{"FileInfoNoReply", QM_CMD_FILEINFO, 0, kNoReply, 1, 3, 0, 0, 0, 1, false},
        FlagCase{"FileInfoBusy", QM_CMD_FILEINFO, 0, kBusy, 0, 2, 0, 0, 0, 0, false},
        FlagCase{"PageStartClaimed", QM_CMD_PAGESTART, 0, kClaimed, 0, 0, 1, 0, 1, 1, false},
        FlagCase{"PageStartNoReply", QM_CMD_PAGESTART, 0, kNoReply, 0, 3, 0, 0, 0, 1, true},
        FlagCase{"PageStartFailed", QM_CMD_PAGESTART, 0, kFailed, 0, 1, 0, 0, 0, 0, false},
        FlagCase{"BoxInfoClaimed", QM_CMD_BOXINFO, 0, kClaimed, 0, 0, 0, 0, 0, 0, false},
        FlagCase{"BoxInfoNoReply", QM_CMD_BOXINFO, 0, kNoReply, 0, 3, 0, 0, 0, 1, false},
        FlagCase{"GetNameNoReply", QM_CMD_GETNAME, 0, kNoReply, 0, 3, 0, 0, 0, 1, false},
        FlagCase{"DelClaimed", QM_CMD_DEL, 0, kClaimed, 0, 0, 0, 0, 0, 0, false},
        FlagCase{"AllBoxInfoFailed", QM_CMD_ALLBOXINFO, 0, kFailed, 0, 1, 0, 0, 0, 0, false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(SendCommandTest, FileStartWithoutFileWaitsForNothing) {
    // The second argument is 0 here. No reply is registered, yet the send returns 0 and leaves the
    // result alone, whereas FileStartNoReply, with 1 in that place, returns 3 and marks it.
    EXPECT_EQ(Send(QM_CMD_FILESTART, 4, 0, 1), 0);
    EXPECT_EQ(qm::test::State().bWaitData.load(), 1);
    EXPECT_EQ(Watching(), 1);
    EXPECT_EQ(Word16(result_, 0), 0xEEEE);
    EXPECT_EQ(Commands(), std::vector<std::string>{"@PJL SCAN FILESTART 0.4.1"});
}

TEST_F(SendCommandTest, VersionTracesItsMark) {
    Answer("@PJL SCAN VERSION", Record(1, 0, Words({2})));
    ASSERT_EQ(Send(QM_CMD_VERSION), 0);
    // The trace is read only after the port is closed. TearDown calls ClosePort again, so a second
    // close has to be harmless.
    ClosePort();
    const std::string trace = sandbox_.ReadTrace("DataID.tmp");
    // "Vers\r\n" after the write, and the reply's code (1, low byte first)
    // when the port thread cuts the reply out; this device answers at once, so
    // the port thread may get there first.
    const std::string mark = "Vers\r\n";
    // The length is given because the second byte is zero and would otherwise end the string after
    // one character.
    const std::string code("\x01\x00", 2);
    EXPECT_TRUE(trace == mark + code || trace == code + mark) << trace;
}

TEST_F(SendCommandTest, LeavesOtherRepliesQueued) {
    // An unrelated reply is already waiting. VERSION must pick out its own block by code, not take
    // the head of the queue, and leave this one behind.
    qm::test::State().lstResponse.AddTail(std::make_unique<CDataBlock>(8641, 0, 0));
    Answer("@PJL SCAN VERSION", Record(1, 0, Words({2})));
    ASSERT_EQ(Send(QM_CMD_VERSION), 0);
    EXPECT_EQ(qm::test::State().lstResponse.GetCount(), 1u);
}

// CANCEL with no page in hand: the device is told, the reassembly reset.
TEST_F(SendCommandTest, CancelWithNoPageInHand) {
    HostWindow progress;
    SetDSWnd(progress.hwnd());
    qm::test::State().bWaitData = 1;
    qm::test::State().bPreview = 1;
    qm::test::State().bFileMode = 1;
    qm::test::State().lstPage.AddTail(std::make_unique<PageInfo>());
    qm::test::State().lstResponse.AddTail(std::make_unique<CDataBlock>(8641, 0, 0));
    Answer("@PJL SCAN CANCEL", Record(8581, 0, ""));
    // Only the second and third arguments reach the wire, as 2.-1; the leading 0 is not sent.
    EXPECT_EQ(Send(QM_CMD_CANCEL, 0, 2, -1), 0);
    EXPECT_EQ(Commands(), std::vector<std::string>{"@PJL SCAN CANCEL 2.-1"});
    EXPECT_EQ(qm::test::State().bCancel.load(), 1);
    EXPECT_EQ(qm::test::State().hDSWnd.load(), nullptr);
    EXPECT_TRUE(qm::test::State().lstPage.IsEmpty());
    // Both the stale 8641 block and the answer to CANCEL itself must be gone, so neither can be
    // mistaken for the reply to a later command.
    EXPECT_TRUE(qm::test::State().lstResponse.IsEmpty());
    EXPECT_EQ(qm::test::State().bWaitData.load(), 0);
    EXPECT_EQ(qm::test::State().bPreview.load(), 0);
    EXPECT_EQ(qm::test::State().bFileMode.load(), 0);
    EXPECT_EQ(Word16(result_, 0), 0xEEEE);
    EXPECT_TRUE(sandbox_.Traced("Cancel in port4\r\n"));
}

TEST_F(SendCommandTest, CancelWithoutReplyStillEndsTheCancel) {
    qm::test::State().bWaitData = 1;
    // Unlike the other commands, CANCEL returns 0 when no answer comes, and it still clears the
    // state.
    EXPECT_EQ(Send(QM_CMD_CANCEL, 0, 1, 1), 0);
    EXPECT_EQ(qm::test::State().bWaitData.load(), 0);
    EXPECT_TRUE(qm::test::State().lstResponse.IsEmpty());
}

// CANCEL while the last page is being handed over: nothing is written.
TEST_F(SendCommandTest, CancelDuringTheLastPageTellsTheDeviceNothing) {
    qm::test::State().bSendPic = 1;
    qm::test::State().nPageDone = 0;
    qm::test::State().nPageTotal = 0;  // the delivery has cleared both counters for the last page
    EXPECT_EQ(Send(QM_CMD_CANCEL, 0, 1, 1), 0);
    EXPECT_TRUE(device_->Writes().empty());
    EXPECT_TRUE(sandbox_.Traced("Cancel in port2\r\n"));
    // No delivery is really running that could clear this flag, so the test does it before
    // TearDown closes the port.
    qm::test::State().bSendPic = 0;
}

// CANCEL while a page that is not the last is handed over: the waiting
// delivery is let go, the device told, the reassembly reset.
TEST_F(SendCommandTest, CancelDuringAnEarlierPageReleasesTheDelivery) {
    qm::test::State().bSendPic = 1;
    qm::test::State().nPageDone = 1;
    qm::test::State().nPageTotal = 3;
    qm::test::State().bWaitData = 1;
    qm::test::State().lstResponse.AddTail(std::make_unique<CDataBlock>(8641, 0, 0));
    Answer("@PJL SCAN CANCEL", Record(8581, 0, ""));
    EXPECT_EQ(Send(QM_CMD_CANCEL, 0, 1, 2), 0);
    // The zero timeout demands that the event was already set when Send returned.
    EXPECT_EQ(WaitForSingleObject(nextEvent_, 0), WAIT_OBJECT_0);
    EXPECT_EQ(Commands(), std::vector<std::string>{"@PJL SCAN CANCEL 1.2"});
    EXPECT_EQ(qm::test::State().bWaitData.load(), 0);
    EXPECT_TRUE(qm::test::State().lstResponse.IsEmpty());
    EXPECT_TRUE(sandbox_.Traced("Cancel in port3\r\n"));
    qm::test::State().bSendPic = 0;
}

TEST_F(SendCommandTest, CancelWriteFailureKeepsItsEarlySteps) {
    device_->failWrite = true;
    HostWindow progress;
    SetDSWnd(progress.hwnd());
    qm::test::State().bFileMode = 1;
    // The window, file mode and cancel flag checked below change even though the write fails, so a
    // caller cannot take QM_ERR_WRITE to mean that nothing happened.
    EXPECT_EQ(Send(QM_CMD_CANCEL, 0, 1, 1), QM_ERR_WRITE);
    EXPECT_EQ(qm::test::State().hDSWnd.load(), nullptr);
    EXPECT_EQ(qm::test::State().bFileMode.load(), 0);
    EXPECT_EQ(qm::test::State().bCancel.load(), 1);
}

TEST_F(SendCommandTest, TreatErrorWithAReplyLeavesTheResultUntouched) {
    // The reply carries three words on purpose: they must be dropped, not decoded into the result.
    Answer("@PJL SCAN TREATERROR", Record(8577, 0, Words({5, 6, 7})));
    for (int arg : {0, 1}) {
        std::memset(result_.bytes, 0xEE, sizeof result_.bytes);
        EXPECT_EQ(Send(QM_CMD_TREATERROR, arg), 0);
        for (unsigned char b : result_.bytes) ASSERT_EQ(b, 0xEE) << "TREATERROR " << arg;
    }
}

}  // namespace
}  // namespace qm
