// The device's side of the wire: command lines, job framing, record frames.
#include <gtest/gtest.h>

#include "emulator/protocol.h"
#include "test_support.h"

namespace qm::emulator {
namespace {

// One command line with the code and arguments it must give. Arguments the command does not use
// are expected to be 0.
struct LineCase {
    const char* line;
    std::uint16_t code;
    std::array<int, 5> args;  // nArg1..nArg5
};

class CommandLineTest : public ::testing::TestWithParam<LineCase> {};

// The order in the text is not the order of the arguments, so the table fixes the mapping for each
// command. The original line is kept unchanged beside the numbers.
TEST_P(CommandLineTest, NumbersLandInTheHostsArgumentOrder) {
    std::string problem;
    auto command = ParseCommandLine(GetParam().line, &problem);
    // Stops here on a refusal, since the checks below dereference the result.
    ASSERT_TRUE(command) << problem;
    EXPECT_EQ(command->code, GetParam().code);
    EXPECT_EQ(command->arg, GetParam().args);
    EXPECT_EQ(command->line, GetParam().line);
}

// START reverses its five numbers, so 5.4.3.2.1 becomes 1, 2, 3, 4, 5. FILESTART 2.7.3 swaps only
// the first two and gives 7, 2, 3. CANCEL leaves the first argument at 0 and begins with the
// second. The smallest 32-bit value is still accepted.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineTest,
    ::testing::Values(LineCase{"@PJL SCAN VERSION", 1, {0, 0, 0, 0, 0}},
                      LineCase{"@PJL SCAN START 5.4.3.2.1", 8576, {1, 2, 3, 4, 5}},
                      LineCase{"@PJL SCAN TREATERROR 1", 8577, {1, 0, 0, 0, 0}},
                      LineCase{"@PJL SCAN FILESTART 2.7.3", 8578, {7, 2, 3, 0, 0}},
                      LineCase{"@PJL SCAN CANCEL 2.-1", 8581, {0, 2, -1, 0, 0}},
                      LineCase{"@PJL SCAN DEL 1.4.0", 8582, {4, 1, 0, 0, 0}},
                      LineCase{"@PJL SCAN BOXINFO 1.3", 8641, {3, 1, 0, 0, 0}},
                      LineCase{"@PJL SCAN FILEINFO 20.65535.-2147483648", 8642, {65535, 20, INT32_MIN, 0, 0}},
                      LineCase{"@PJL SCAN PAGESTART 1.2.3.4", 8644, {2, 1, 3, 4, 0}},
                      LineCase{"@PJL SCAN GETNAME", 8648, {0, 0, 0, 0, 0}},
                      LineCase{"@PJL SCAN ALLBOXINFO", 8649, {0, 0, 0, 0, 0}}));

class BadCommandLineTest : public ::testing::TestWithParam<const char*> {};

// A refusal has two parts, an empty result and a reason, and callers can rely on both.
TEST_P(BadCommandLineTest, IsRefusedWithAReason) {
    std::string problem;
    EXPECT_FALSE(ParseCommandLine(GetParam(), &problem));
    EXPECT_FALSE(problem.empty());
}

// The line must match exactly: case, single blanks and the count of numbers all matter. Numbers
// have one spelling only, so 01, +1 and -0 are refused. 2147483648 is one more than the largest
// 32-bit value.
INSTANTIATE_TEST_SUITE_P(Table, BadCommandLineTest,
                         ::testing::Values("@PJL SCAN VERSION ",       // trailing blank
                                           "@PJL SCAN FILESTART 1.2",  // too few numbers
                                           "@PJL SCAN FILESTART 1.2.3.4", "@PJL SCAN FILESTART1.2.3",
                                           "@PJL SCAN BOXINFO 01.3",   // leading zero
                                           "@PJL SCAN BOXINFO -0.3", "@PJL SCAN BOXINFO 1..3",
                                           "@PJL SCAN BOXINFO 1.3.", "@PJL SCAN BOXINFO 1.x",
                                           "@PJL SCAN BOXINFO 2147483648.1",  // beyond 32 bits
                                           "@PJL SCAN TREATERROR +1", "@PJL SCAN FOO 1", "@PJL INFO ID",
                                           "@pjl scan version", ""));

// One call gives one result for each job, in the order sent. No pending bytes remain, so the line
// end after the closing sequence is consumed with its job.
TEST(JobParserTest, TakesSeveralJobsFromOneWrite) {
    JobParser parser;
    std::string bytes = test::Job("@PJL SCAN VERSION") + test::Job("@PJL SCAN BOXINFO 1.3");
    auto results = parser.Feed(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    ASSERT_EQ(results.size(), 2u);
    ASSERT_TRUE(results[0].command);
    ASSERT_TRUE(results[1].command);
    EXPECT_EQ(results[0].command->code, code::kVersion);
    EXPECT_EQ(results[1].command->code, code::kBoxInfo);
    EXPECT_EQ(parser.PendingBytes(), 0u);
}

// The smallest possible pieces cut the job at every place. Each call returns only what it
// completed, so the results are collected; a single one at the end means that no fragment was
// taken for a stray byte or a second job.
TEST(JobParserTest, JoinsAJobWrittenByteByByte) {
    JobParser parser;
    std::string bytes = test::Job("@PJL SCAN FILESTART 1.1.0");
    std::vector<JobParser::Result> results;
    for (char c : bytes) {
        auto part = parser.Feed(reinterpret_cast<const std::uint8_t*>(&c), 1);
        results.insert(results.end(), part.begin(), part.end());
    }
    ASSERT_EQ(results.size(), 1u);
    ASSERT_TRUE(results[0].command) << results[0].problem;
    EXPECT_EQ(results[0].command->code, code::kFileStart);
}

// The bytes are put before a good job, so a case tests both the report and the recovery.
struct MalformedCase {
    const char* name;
    std::string bytes;
    std::size_t problems;  // reports before the good job behind them
};

class MalformedJobTest : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedJobTest, IsReportedAndTheNextJobStillTaken) {
    JobParser parser;
    std::string bytes = GetParam().bytes + test::Job("@PJL SCAN GETNAME");
    auto results = parser.Feed(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    // The exact count matters: a broken job must neither swallow the good one nor flood the caller
    // with reports.
    ASSERT_EQ(results.size(), GetParam().problems + 1);
    for (std::size_t i = 0; i < GetParam().problems; ++i) {
        EXPECT_FALSE(results[i].command);
        EXPECT_FALSE(results[i].problem.empty());
    }
    ASSERT_TRUE(results.back().command) << results.back().problem;
    EXPECT_EQ(results.back().command->code, code::kGetName);
}

// The number counts reports, not jobs: NotClosed opens one job and still yields two. In CutOffLine
// the start of the next job arrives where the line should have ended. The 300 letters of
// LineWithoutEnd give a single report, not one for each byte.
INSTANTIATE_TEST_SUITE_P(
    Table, MalformedJobTest,
    ::testing::Values(
        MalformedCase{"StrayBytes", "hello\r\n", 1},
        MalformedCase{"UnknownCommand", test::Job("@PJL SCAN EJECT 1"), 1},
        MalformedCase{"NotClosed", "\x1b%-12345X@PJL\r\n@PJL SCAN VERSION\r\nXXXXXXXXXXXX", 2},
        MalformedCase{"CutOffLine", "\x1b%-12345X@PJL\r\n@PJL SCAN VERS", 1},
        MalformedCase{"LineWithoutEnd", "\x1b%-12345X@PJL\r\n" + std::string(300, 'A'), 1}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST(JobParserTest, GivesUpALineLongerThanAnyCommandWithoutWaiting) {
    JobParser parser;
    // One letter beyond the limit and no line end. No good job follows, so the parser has to give
    // up on length alone.
    std::string bytes = "\x1b%-12345X@PJL\r\n" + std::string(JobParser::kMaxLine + 1, 'A');
    auto results = parser.Feed(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    ASSERT_FALSE(results.empty());
    EXPECT_FALSE(results[0].command);
    // The overlong line is dropped and not kept, which bounds what the parser stores when a line
    // end never comes.
    EXPECT_LT(parser.PendingBytes(), JobParser::kMaxLine);
}

TEST(JobParserTest, KeepsAPartialJobHeadUntilMoreArrives) {
    JobParser parser;
    std::string bytes = test::Job("@PJL SCAN ALLBOXINFO");
    // Five bytes end in the middle of the opening escape sequence. They could still become a job,
    // so they must not be reported as stray.
    auto first = parser.Feed(reinterpret_cast<const std::uint8_t*>(bytes.data()), 5);
    EXPECT_TRUE(first.empty());
    auto rest = parser.Feed(reinterpret_cast<const std::uint8_t*>(bytes.data() + 5), bytes.size() - 5);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_TRUE(rest[0].command);
}

// The frame is 6 bytes of start marker, three words for code, value and length, 2 data bytes, 2
// more bytes and 6 bytes of end marker, 22 in all. The length word 0x0016 is 22 too, so it counts
// the whole frame and not just the data.
TEST(RecordTest, FramesANoticeAsTheWorkedExample) {
    std::string record = MakeRecord(code::kNotice, 0, {0x00, 0x05});
    ASSERT_EQ(record.size(), 22u);
    EXPECT_EQ(record.substr(0, 6), "%-123S");
    // The length 8 is given because the header contains zero bytes, which would end a plain
    // literal early. Bytes 14 and 15 of the record are left out of the comparison.
    const std::string header("\x21\x01\x00\x00\x00\x16\x00\x05", 8);
    EXPECT_EQ(record.substr(6, 8), header);
    EXPECT_EQ(record.substr(16, 6), "%-456S");
}

// The length word has 16 bits and also covers the 20 bytes around the data, so the limit on data
// is lower than the word's range. The largest size passes and one byte more throws, so the length
// cannot wrap.
TEST(RecordTest, RefusesDataBeyondTheLengthField) {
    EXPECT_NO_THROW(MakeRecord(1, 0, std::vector<std::uint8_t>(kMaxRecordData)));
    EXPECT_THROW(MakeRecord(1, 0, std::vector<std::uint8_t>(kMaxRecordData + 1)), std::length_error);
}

}  // namespace
}  // namespace qm::emulator
