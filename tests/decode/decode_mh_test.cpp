// T.4 one-dimensional decoding: end-of-line codes with and without fill, page
// end counting, make-up codes and failures.
#include <gtest/gtest.h>

#include <string>

#include "decode_test_util.h"
#include "support/connection_access.h"

namespace {

using qm::DecodeOutcome;
using qmtest::BitStream;
using qmtest::Bytes;
using qmtest::Coding;

constexpr const char* kEol = "000000000001";
constexpr const char* kW8 = "10011";
constexpr const char* kB8 = "000101";
constexpr const char* kW64 = "11011";

std::string Rtc() {
    std::string s;
    for (int i = 0; i < 6; ++i) s += kEol;
    return s;
}

struct MhCase {
    const char* name;
    std::string bits;
    Bytes expected;
    DecodeOutcome outcome;
};
void PrintTo(const MhCase& c, std::ostream* os) { *os << c.name; }

class MhTable : public ::testing::TestWithParam<MhCase> {
protected:
    qmtest::TempDir dir_;
};

TEST_P(MhTable, Decodes) {
    const MhCase& c = GetParam();
    const auto result = qmtest::RunDecoder(dir_, Coding::kMH, BitStream().Add(c.bits).ToBytes());
    EXPECT_EQ(result.output, c.expected);
    EXPECT_EQ(result.outcome, c.outcome);
}

const std::string kLine = std::string(kW8) + kB8;  // 0x00 0xFF

const MhCase kMhCases[] = {
    {"OneLineThenRtc", kEol + kLine + Rtc(), {0x00, 0xFF}, DecodeOutcome::kEndOfPage},
    // 0x00 0x08: eleven 0 bits, then the 1: the table's end-of-line entry.
    {"EolByTableEntry", std::string("00000000000") + "1" + kLine + Rtc(), {0x00, 0xFF},
     DecodeOutcome::kEndOfPage},
    // Twelve and more 0 bits, then the 1: through the fill state.
    {"EolThroughFill", std::string(12, '0') + "1" + kLine + std::string(20, '0') + "1" + kEol +
                           kEol + kEol + kEol + std::string(30, '0') + "1",
     {0x00, 0xFF}, DecodeOutcome::kEndOfPage},
    {"FiveEolsWhiteSixEolsEndsAtLastSix",
     std::string(kEol) + kEol + kEol + kEol + kEol + kW8 + Rtc() + kLine + Rtc(), {0x00},
     DecodeOutcome::kEndOfPage},
    {"FiveEolsAreNotThePageEnd", std::string(kEol) + kEol + kEol + kEol + kEol + kLine + Rtc(),
     {0x00, 0xFF}, DecodeOutcome::kEndOfPage},
    {"MakeUpBetweenEolsDoesNotResetTheCount",
     std::string(kEol) + kEol + kEol + kW64 + kEol + kEol + kEol + kLine + Rtc(), {},
     DecodeOutcome::kEndOfPage},
    {"MakeUpBeforeEolIsDropped", std::string(kEol) + kW64 + kEol + kLine + Rtc(), {0x00, 0xFF},
     DecodeOutcome::kEndOfPage},
    // Extended make-up 1792 + white 5 + black 3: 224 white bytes, then 00000111.
    {"ExtendedMakeUp1792", std::string(kEol) + "00000001000" + "1100" + "10" + Rtc(),
     [] {
         Bytes b(224, 0x00);
         b.push_back(0x07);
         return b;
     }(),
     DecodeOutcome::kEndOfPage},
    // White 0, black make-up 1728, black 0: 216 black bytes.
    {"BlackLine1728", std::string(kEol) + "00110101" + "0000001100101" + "0000110111" + Rtc(),
     Bytes(216, 0xFF), DecodeOutcome::kEndOfPage},
    // Each line starts white, even after a line that ended in a black run.
    {"LineStartsWhiteAfterBlackEnd", std::string(kEol) + kLine + kEol + "1011" + "0000111" + Rtc(),
     {0x00, 0xFF, 0x0F, 0xFF}, DecodeOutcome::kEndOfPage},
    // Nothing is written for a line end or the page end: a 4-pixel line and a
    // 12-pixel line share bytes.
    {"LinesAreNotPadded", std::string(kEol) + "00110101" + "011" + kEol + "1011" + "0000111" + Rtc(),
     {0xF0, 0xFF, 0xF0}, DecodeOutcome::kEndOfPage},
    // 00000000 1 then five bits: no white code, ends at the 14th bit.
    {"InvalidWhiteCode", std::string(kEol) + kLine + "00000000100000" + kLine + Rtc(),
     {0x00, 0xFF}, DecodeOutcome::kInvalidCode},
    {"InvalidBlackCode", std::string(kEol) + kW8 + "00000000100000" + kLine + Rtc(), {0x00},
     DecodeOutcome::kInvalidCode},
    {"EndOfInputKeepsThePartialPage", std::string(kEol) + kLine + kW8, {0x00, 0xFF, 0x00},
     DecodeOutcome::kEndOfInput},
    {"EmptyInput", "", {}, DecodeOutcome::kEndOfInput},
    {"ZeroBitsOnly", std::string(64, '0'), {}, DecodeOutcome::kEndOfInput},
};

INSTANTIATE_TEST_SUITE_P(Codes, MhTable, ::testing::ValuesIn(kMhCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(DecodeMH, EolCodesStartingOnByteBoundaries) {
    qmtest::TempDir dir;
    // 0x00 0x08 and 0x00 0x10 each start with one end-of-line code; six of
    // them in a row (no runs between) end the page before the line after them.
    for (const Bytes& eol : {Bytes{0x00, 0x08}, Bytes{0x00, 0x10}}) {
        Bytes input;
        // An end-of-line code whose last bit is bit 3 (or 4) of the second byte
        // leaves 4 (or 3) 0 bits behind, which run into the next end-of-line
        // code as fill.
        for (int i = 0; i < 6; ++i) input.insert(input.end(), eol.begin(), eol.end());
        const Bytes line = BitStream().Add(kLine).ToBytes();
        input.insert(input.end(), line.begin(), line.end());
        const auto result = qmtest::RunDecoder(dir, Coding::kMH, input);
        EXPECT_TRUE(result.output.empty());
        EXPECT_EQ(result.outcome, DecodeOutcome::kEndOfPage);
    }
}

TEST(DecodeMH, AbortIsSeenBeforeTheFirstByte) {
    qmtest::TempDir dir;
    qm::test::State().bCancel = 1;
    const auto result =
        qmtest::RunDecoder(dir, Coding::kMH, BitStream().Add(kEol).Add(kLine).Add(Rtc()).ToBytes());
    qm::test::State().bCancel = 0;
    EXPECT_TRUE(result.output.empty());
    EXPECT_EQ(result.outcome, DecodeOutcome::kCancelled);
}

TEST(DecodeMH, MissingInputFileWritesNothing) {
    qmtest::TempDir dir;
    const std::string out = dir.File("out.bin");
    qmtest::WriteFile(out, {1, 2, 3});
    qm::DecodeMH(dir.File("missing.bin").c_str(), out.c_str());
    EXPECT_EQ(qm::LastDecodeOutcome(), DecodeOutcome::kInputOpenFailed);
    EXPECT_EQ(qmtest::ReadFile(out), (Bytes{1, 2, 3}));
}

TEST(DecodeMH, UnopenableOutputReadsNothing) {
    qmtest::TempDir dir;
    const std::string in = dir.File("in.bin");
    qmtest::WriteFile(in, BitStream().Add(kEol).Add(kLine).ToBytes());
    qm::DecodeMH(in.c_str(), dir.File("no-such-dir/out.bin").c_str());
    EXPECT_EQ(qm::LastDecodeOutcome(), DecodeOutcome::kOutputOpenFailed);
}

}  // namespace
