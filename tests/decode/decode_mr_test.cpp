// T.4 two-dimensional decoding: tag bits, pass, vertical and horizontal modes,
// the page end and invalid data.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decode_test_util.h"
#include "support/connection_access.h"

namespace {

using qm::DecodeOutcome;
using qmtest::BitStream;
using qmtest::Bytes;
using qmtest::Coding;

constexpr const char* kEol1 = "0000000000011";  // end of line, one-dimensional line follows
constexpr const char* kEol0 = "0000000000010";  // end of line, two-dimensional line follows
constexpr const char* kV0 = "1";
constexpr const char* kVR3 = "0000011";
constexpr const char* kVL3 = "0000010";
constexpr const char* kPass = "0001";
constexpr const char* kHorizontal = "001";

std::string Rtc() {
    std::string s;
    for (int i = 0; i < 6; ++i) s += kEol1;
    return s;
}

// One-dimensional lines of 16 pixels.
const std::string kRefB5to9 = std::string("1011") + "0011" + "1111";     // W4 B5 W7: 0F 80
const std::string kWhite16 = "101010";                                     // W16
const std::string kW2B2W4B4W4 = std::string("0111") + "11" + "1011" + "011" + "1011";  // 30 F0
const std::string kW8B8 = std::string("10011") + "000101";                // 00 FF
const std::string kW4B4W8 = std::string("1011") + "011" + "10011";        // 0F 00

struct MrCase {
    const char* name;
    std::string bits;
    Bytes expected;
    DecodeOutcome outcome;
};
void PrintTo(const MrCase& c, std::ostream* os) { *os << c.name; }

class MrTable : public ::testing::TestWithParam<MrCase> {
protected:
    qmtest::TempDir dir_;
};

TEST_P(MrTable, Decodes) {
    const MrCase& c = GetParam();
    const auto result = qmtest::RunDecoder(dir_, Coding::kMR, BitStream().Add(c.bits).ToBytes());
    EXPECT_EQ(result.output, c.expected);
    EXPECT_EQ(result.outcome, c.outcome);
}

const MrCase kMrCases[] = {
    // The reference has black 5..9: V0 writes white 4, V0 black 5, V0 white 7.
    {"LineEqualToReference", kEol1 + kRefB5to9 + kEol0 + kV0 + kV0 + kV0 + Rtc(),
     {0x0F, 0x80, 0x0F, 0x80}, DecodeOutcome::kEndOfPage},
    // Pass (a0 0 -> b2 5), V0 (b1 9): one white run of 8, then black 4, white 4.
    {"PassThenV0IsOneRun", kEol1 + kW2B2W4B4W4 + kEol0 + kPass + kV0 + kV0 + kV0 + Rtc(),
     {0x30, 0xF0, 0x00, 0xF0}, DecodeOutcome::kEndOfPage},
    // Horizontal W3 B2 at the line start; the next mode code is read with
    // a0 = 6, so V0 (b1 = terminator 17) writes white 11.
    {"HorizontalAtLineStart", kEol1 + kWhite16 + kEol0 + kHorizontal + "1000" + "11" + kV0 + Rtc(),
     {0x00, 0x00, 0x18, 0x00}, DecodeOutcome::kEndOfPage},
    // A two-dimensional line that ends black; the one-dimensional line after
    // it starts white.
    {"OneDimLineStartsWhiteAfterBlackEnd", kEol1 + kW8B8 + kEol0 + kV0 + kV0 + kEol1 + kRefB5to9 + Rtc(),
     {0x00, 0xFF, 0x00, 0xFF, 0x0F, 0x80}, DecodeOutcome::kEndOfPage},
    // Every line one-dimensional: each line's runs reset the tag-1 count.
    {"AllOneDimensional", kEol1 + kW8B8 + kEol1 + kW8B8 + kEol1 + kW8B8 + kEol1 + kW8B8 + kEol1 +
                              kW8B8 + kEol1 + kW8B8 + kEol1 + kW8B8 + Rtc(),
     [] {
         Bytes b;
         for (int i = 0; i < 7; ++i) b.insert(b.end(), {0x00, 0xFF});
         return b;
     }(),
     DecodeOutcome::kEndOfPage},
    // Five end-of-line codes with tag 1, then one with tag 0: not the end.
    {"TagZeroResetsTheCount", std::string(kEol1) + kEol1 + kEol1 + kEol1 + kEol1 + kEol0 + kV0 + kEol1 +
                                  kW8B8 + Rtc(),
     {0x00, 0xFF}, DecodeOutcome::kEndOfPage},
    // End-of-line codes with fill bits before them, in both kinds of line.
    {"EolWithFill", std::string(20, '0') + "11" + kW8B8 + std::string(17, '0') + "10" + kV0 + kV0 +
                        std::string(13, '0') + "11" + kW8B8 + Rtc(),
     {0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF}, DecodeOutcome::kEndOfPage},
    // The end-of-line code in the mode list ends a two-dimensional line.
    {"EolInModeList", kEol1 + kW8B8 + kEol0 + kV0 + "000000000001" "1" + kW8B8 + Rtc(),
     {0x00, 0xFF, 0x00, 0x00, 0xFF}, DecodeOutcome::kEndOfPage},
    // The extension code has no entry: a 13-bit mode code is invalid.
    {"ExtensionCodeIsInvalid", kEol1 + kW8B8 + kEol0 + "0000001111" + "000" + kV0 + Rtc(),
     {0x00, 0xFF}, DecodeOutcome::kInvalidCode},
    {"InvalidRunCode", kEol1 + kW8B8 + kEol1 + "00000000100000" + kW8B8 + Rtc(), {0x00, 0xFF},
     DecodeOutcome::kInvalidCode},
    // Reference W4 B4 W8; VR3 gives a1 = 8 (white 7), then VL3 on b1 = 9
    // gives a1 = 6, left of a0 = 8: decoding stops, nothing more is written.
    {"RunLeftOfA0StopsDecoding", kEol1 + kW4B4W8 + kEol0 + kVR3 + kVL3 + kV0 + kV0 + Rtc(),
     {0x0F, 0x00, 0x00}, DecodeOutcome::kInvalidData},
    // Reference W0 B16; VL3 at the line start on b1 = 1: a1 = -2.
    {"VerticalBeforePixelOneStops", std::string(kEol1) + "00110101" + "0000010111" + kEol0 + kVL3 + Rtc(),
     {0xFF, 0xFF}, DecodeOutcome::kInvalidData},
    {"EndOfInputKeepsThePartialPage", kEol1 + kW8B8 + kEol0 + kV0, {0x00, 0xFF, 0x00},
     DecodeOutcome::kEndOfInput},
    // A line longer than its reference: once a0 reaches the terminator (17),
    // every b1 is the terminator; five V0 write nothing, VR3 writes white
    // 17..19. The next line (V0 x3) copies that 19-pixel line.
    {"LineLongerThanItsReference", kEol1 + kRefB5to9 + kEol0 + kV0 + kV0 + kV0 + kV0 + kV0 + kV0 + kV0 + kV0 +
                                       kVR3 + kEol0 + kV0 + kV0 + kV0 + Rtc(),
     {0x0F, 0x80, 0x0F, 0x80, 0x01, 0xF0, 0x00}, DecodeOutcome::kEndOfPage},
};

INSTANTIATE_TEST_SUITE_P(Modes, MrTable, ::testing::ValuesIn(kMrCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(DecodeMR, PassKeepsOneChangingElementWherePassBegan) {
    qmtest::TempDir dir;
    // The line ends with its end-of-line code; the input ends before the tag.
    const auto result = qmtest::RunDecoder(
        dir, Coding::kMR,
        BitStream().Add(kEol1).Add(kW2B2W4B4W4).Add(kEol0).Add(kPass).Add(kV0).Add(kV0).Add(kV0)
            .Add("000000000001").ToBytes());
    ASSERT_EQ(result.outcome, DecodeOutcome::kEndOfInput);
    EXPECT_EQ(qmtest::Positions(result.reference), (std::vector<int>{1, 9, 13, 17}));
    EXPECT_EQ(result.reference[0].nColour, 0);
    EXPECT_EQ(result.reference[1].nColour, 1);
    EXPECT_EQ(result.reference[2].nColour, 0);
}

TEST(DecodeMR, ZeroLengthFirstRunHasNoChangingElement) {
    qmtest::TempDir dir;
    const auto result = qmtest::RunDecoder(
        dir, Coding::kMR,
        BitStream().Add(kEol1).Add("00110101").Add("0011").Add("0111").Add("000000000001").ToBytes());
    ASSERT_EQ(result.outcome, DecodeOutcome::kEndOfInput);
    EXPECT_EQ(qmtest::Positions(result.reference), (std::vector<int>{1, 6, 8}));
    EXPECT_EQ(result.reference[0].nColour, 1);
}

TEST(DecodeMR, TooManyRunsInOneLineStopDecoding) {
    qmtest::TempDir dir;
    BitStream bits;
    bits.Add(kEol1);
    for (int i = 0; i < 5000; ++i) bits.Add("000111").Add("010");  // white 1, black 1
    bits.Add(Rtc());
    const auto result = qmtest::RunDecoder(dir, Coding::kMR, bits.ToBytes());
    // 9998 runs fit the line; the 9999th does not and is not written. The
    // last six pixels stay, padded white.
    EXPECT_EQ(result.outcome, DecodeOutcome::kInvalidData);
    Bytes expected(9998 / 8, 0x55);
    expected.push_back(0x54);
    EXPECT_EQ(result.output, expected);
}

TEST(DecodeMR, AbortIsSeenBeforeTheNextByte) {
    qmtest::TempDir dir;
    qm::test::State().bCancel = 1;
    const auto result =
        qmtest::RunDecoder(dir, Coding::kMR, BitStream().Add(kEol1).Add(kW8B8).Add(Rtc()).ToBytes());
    qm::test::State().bCancel = 0;
    EXPECT_TRUE(result.output.empty());
    EXPECT_EQ(result.outcome, DecodeOutcome::kCancelled);
}

}  // namespace
