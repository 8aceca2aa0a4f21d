// T.6 decoding: line end by width, page end, the extension and invalid codes,
// and data that cannot describe a line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decode_test_util.h"
#include "support/connection_access.h"
#include "quelmorn/platform.h"

namespace {

using qm::DecodeOutcome;
using qmtest::BitStream;
using qmtest::Bytes;
using qmtest::Coding;

constexpr const char* kEofb = "000000000001000000000001";
constexpr const char* kV0 = "1";
constexpr const char* kVR1 = "011";
constexpr const char* kVR3 = "0000011";
constexpr const char* kVL3 = "0000010";
constexpr const char* kPass = "0001";
constexpr const char* kH = "001";

struct MmrCase {
    const char* name;
    int width;
    std::string bits;
    Bytes expected;
    DecodeOutcome outcome;
};
void PrintTo(const MmrCase& c, std::ostream* os) { *os << c.name; }

class MmrTable : public ::testing::TestWithParam<MmrCase> {
protected:
    qmtest::TempDir dir_;
};

TEST_P(MmrTable, Decodes) {
    const MmrCase& c = GetParam();
    const auto result =
        qmtest::RunDecoder(dir_, Coding::kMMR, BitStream().Add(c.bits).ToBytes(), c.width);
    EXPECT_EQ(result.output, c.expected);
    EXPECT_EQ(result.outcome, c.outcome);
}

// H W4 B5, V0 (W7): a 16-pixel line 0F 80.
const std::string kLineB5to9 = std::string(kH) + "1011" + "0011" + kV0;
// H W2 B2, V0 (W12): 30 00.
const std::string kLineB3to4 = std::string(kH) + "0111" + "11" + kV0;
// H W4 B4, V0 (W8): 0F 00.
const std::string kLineB5to8 = std::string(kH) + "1011" + "011" + kV0;

const MmrCase kMmrCases[] = {
    {"FirstLineWhiteIsOneV0", 16, std::string(kV0) + kEofb, {0x00, 0x00}, DecodeOutcome::kEndOfPage},
    {"LineEqualToReference", 16, kLineB5to9 + kV0 + kV0 + kV0 + kEofb, {0x0F, 0x80, 0x0F, 0x80},
     DecodeOutcome::kEndOfPage},
    {"PassThenV0IsOneRun", 16, kLineB3to4 + kPass + kV0 + kEofb, {0x30, 0x00, 0x00, 0x00},
     DecodeOutcome::kEndOfPage},
    // H W30 B2 at the line start, then V0 from a0 = 33 writes white 8.
    {"HorizontalAtLineStart", 40, std::string(kH) + "00000011" + "11" + kV0 + kEofb,
     {0x00, 0x00, 0x00, 0x03, 0x00}, DecodeOutcome::kEndOfPage},
    // Lines of 12 pixels share bytes; nothing is written at a line end.
    {"OddWidthLinesAreContinuous", 12, std::string(kH) + "0111" + "0010" + kV0 + kV0 + kV0 + kV0 + kEofb,
     {0x3F, 0x03, 0xF0}, DecodeOutcome::kEndOfPage},
    {"ExtensionCodeEndsSilently", 16, std::string(kV0) + "0000001111" + kV0 + kEofb, {0x00, 0x00},
     DecodeOutcome::kUncompressed},
    {"OtherExtensionCodeIsInvalid", 16, std::string(kV0) + "0000001000" + "0000" + kV0 + kEofb,
     {0x00, 0x00}, DecodeOutcome::kInvalidCode},
    // Twelve 0 bits, then the 1: an end-of-line code with one fill bit.
    {"EolWithFillBitIsInvalid", 16, std::string(kV0) + "0000000000001" + "0" + kEofb, {0x00, 0x00},
     DecodeOutcome::kInvalidCode},
    {"FourteenBitsWithOneIsInvalid", 16, std::string(kV0) + "00000000000001", {0x00, 0x00},
     DecodeOutcome::kInvalidCode},
    // After the first end-of-line code, mode codes are decoded but not carried out.
    {"ModesAfterOneEolAreNotCarriedOut", 16,
     std::string(kV0) + "000000000001" + kV0 + kV0 + "000000000001" + kV0, {0x00, 0x00},
     DecodeOutcome::kEndOfPage},
    // W5 (VL3 on the white line's end), then a black pass to the end of the
    // line; after an end-of-line code a horizontal mode's first run (B3)
    // continues that pass on the next line, in its colour, before the line's
    // first changing element (W5).
    {"PassContinuedIntoTheNextLineKeepsItsColour", 8,
     std::string(kVL3) + kPass + "000000000001" + kH + "10" + "1100" + "000000000001", {0x07, 0xE0},
     DecodeOutcome::kEndOfPage},
    {"HorizontalRunOvershootingTheWidth", 16, std::string(kH) + "101010" + "000101" + kEofb,
     {0x00, 0x00}, DecodeOutcome::kInvalidData},
    {"VerticalBeyondTheWidth", 16, std::string(kVR1) + kEofb, {}, DecodeOutcome::kInvalidData},
    // Reference W4 B4 W8: VR3 gives a1 = 8, VL3 on b1 = 9 gives a1 = 6 < a0.
    // Reference W5 B1 W10. VL3 on b1 6: W2. VL2 on b1 7: B2 (3..4); the
    // next b1 is the element left of that b1 (6, black), right of a0 5:
    // V0 W1, V0 B1, V0 W10 up to the terminator.
    {"VerticalLeftOfB1FindsTheElementBeforeIt", 16,
     std::string(kH) + "1100" + "010" + kV0 + "0000010" + "000010" + kV0 + kV0 + kV0 + kEofb,
     {0x04, 0x00, 0x34, 0x00}, DecodeOutcome::kEndOfPage},
    {"RunLeftOfA0", 16, kLineB5to8 + kVR3 + kVL3 + kV0 + kEofb, {0x0F, 0x00, 0x00},
     DecodeOutcome::kInvalidData},
    {"EndOfInputKeepsThePartialPage", 16, kLineB5to9 + kV0, {0x0F, 0x80, 0x00},
     DecodeOutcome::kEndOfInput},
    {"ZeroWidthDecodesNothing", 0, std::string(kV0) + kEofb, {}, DecodeOutcome::kInvalidData},
};

INSTANTIATE_TEST_SUITE_P(Modes, MmrTable, ::testing::ValuesIn(kMmrCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(DecodeMMR, PassKeepsOneChangingElementWherePassBegan) {
    qmtest::TempDir dir;
    // The first bit of the mark ends the last line.
    const auto result = qmtest::RunDecoder(
        dir, Coding::kMMR, BitStream().Add(kLineB3to4).Add(kPass).Add(kV0).Add(kEofb).ToBytes(), 16);
    ASSERT_EQ(result.outcome, DecodeOutcome::kEndOfPage);
    EXPECT_EQ(qmtest::Positions(result.reference), (std::vector<int>{1, 17}));
}

TEST(DecodeMMR, LineEndStoresChangingElements) {
    qmtest::TempDir dir;
    const auto result =
        qmtest::RunDecoder(dir, Coding::kMMR, BitStream().Add(kLineB5to9).Add(kEofb).ToBytes(), 16);
    ASSERT_EQ(result.outcome, DecodeOutcome::kEndOfPage);
    EXPECT_EQ(qmtest::Positions(result.reference), (std::vector<int>{1, 5, 10, 17}));
    EXPECT_EQ(result.reference[0].nColour, 0);
    EXPECT_EQ(result.reference[1].nColour, 1);
    EXPECT_EQ(result.reference[2].nColour, 0);
}

struct TraceCapture {
    TraceCapture() {
        qm::platform::SetDebugSink([this](const std::string& line) { text += line; });
    }
    ~TraceCapture() { qm::platform::SetDebugSink({}); }
    std::string text;
};

TEST(DecodeMMR, InvalidCodeGoesToTheDebugTraceNotStandardOutput) {
    qmtest::TempDir dir;
    TraceCapture trace;
    ::testing::internal::CaptureStdout();
    const auto result = qmtest::RunDecoder(
        dir, Coding::kMMR, BitStream().Add(kV0).Add("00000000000001").Add(kEofb).ToBytes(), 16);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(result.outcome, DecodeOutcome::kInvalidCode);
    EXPECT_EQ(out, "");
    EXPECT_NE(trace.text.find(" ERROR "), std::string::npos);
}

TEST(DecodeMMR, ExtensionCodeWritesNoErrorText) {
    qmtest::TempDir dir;
    TraceCapture trace;
    const auto result = qmtest::RunDecoder(
        dir, Coding::kMMR, BitStream().Add(kV0).Add("0000001111").Add(kEofb).ToBytes(), 16);
    EXPECT_EQ(result.outcome, DecodeOutcome::kUncompressed);
    EXPECT_EQ(trace.text.find("ERROR"), std::string::npos);
}

TEST(DecodeMMR, AbortFlagIsNotRead) {
    qmtest::TempDir dir;
    qm::test::State().bCancel = 1;
    const auto result =
        qmtest::RunDecoder(dir, Coding::kMMR, BitStream().Add(kLineB5to9).Add(kEofb).ToBytes(), 16);
    qm::test::State().bCancel = 0;
    EXPECT_EQ(result.output, (Bytes{0x0F, 0x80}));
    EXPECT_EQ(result.outcome, DecodeOutcome::kEndOfPage);
}

// Horizontal modes of white 1 and black 1 fill a line with two runs each.
Bytes AlternatingLine(int pairs) {
    BitStream bits;
    for (int i = 0; i < pairs; ++i) bits.Add(kH).Add("000111").Add("010");
    bits.Add(kEofb);
    return bits.ToBytes();
}

// n pixels of alternating white and black, the last byte padded white.
Bytes AlternatingBytes(int n) {
    Bytes bytes(static_cast<std::size_t>(n) / 8, 0x55);
    if (n % 8 != 0) bytes.push_back(static_cast<std::uint8_t>(0x55 & (0xFF << (8 - n % 8))));
    return bytes;
}

TEST(DecodeMMR, LineOf9998RunsFits) {
    qmtest::TempDir dir;
    const auto result = qmtest::RunDecoder(dir, Coding::kMMR, AlternatingLine(4999), 9998);
    EXPECT_EQ(result.outcome, DecodeOutcome::kEndOfPage);
    EXPECT_EQ(result.output, AlternatingBytes(9998));
    EXPECT_EQ(result.reference.size(), 9999u);
}

TEST(DecodeMMR, MoreThan9998RunsStopDecoding) {
    qmtest::TempDir dir;
    const auto result = qmtest::RunDecoder(dir, Coding::kMMR, AlternatingLine(5000), 10000);
    EXPECT_EQ(result.outcome, DecodeOutcome::kInvalidData);
    EXPECT_EQ(result.output, AlternatingBytes(9998));
}

}  // namespace
