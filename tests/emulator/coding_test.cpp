// Fax coding of pages: libtiff decodes each coding back to the source bitmap,
// and the bit stream carries the line and page marks the host's decoders need.
#include <gtest/gtest.h>

#include <algorithm>

#include "emulator/fax_coding.h"
#include "emulator/sample_document.h"
#include "test_support.h"

namespace qm::emulator {
namespace {

// Bits in transmission order: least significant bit of each byte first.
std::string Bits(const std::vector<std::uint8_t>& bytes) {
    std::string bits;
    for (std::uint8_t b : bytes) {
        for (int i = 0; i < 8; ++i) bits += ((b >> i) & 1) ? '1' : '0';
    }
    return bits;
}

std::string WithoutTrailingZeros(std::string bits) {
    while (!bits.empty() && bits.back() == '0') bits.pop_back();
    return bits;
}

// Each EOL (eleven or more zeros, then a one; fill may lengthen the zeros)
// with the bit behind it: the tag bit in MR.
std::vector<char> EolsWithNextBit(const std::string& bits) {
    std::vector<char> next;
    std::size_t zeros = 0;
    for (std::size_t i = 0; i < bits.size(); ++i) {
        if (bits[i] == '0') {
            ++zeros;
            continue;
        }
        if (zeros >= 11) next.push_back(i + 1 < bits.size() ? bits[i + 1] : '-');
        zeros = 0;
    }
    return next;
}

std::size_t CountEols(const std::string& bits) { return EolsWithNextBit(bits).size(); }

std::size_t CountTaggedOne(const std::string& bits) {
    auto next = EolsWithNextBit(bits);
    return static_cast<std::size_t>(std::count(next.begin(), next.end(), '1'));
}

const std::string kEol = "000000000001";

struct PageCase {
    const char* name;
    Bitmap page;
};

std::vector<PageCase> Pages() {
    Bitmap black(77, 9);
    black.FillRect(0, 0, 77, 9);
    // Not 64 wide: libtiff 4.5's one-dimensional decoder keeps room for as
    // many runs as the width rounded up to 32, one short of the 65 runs of a
    // 64-pixel line that starts black (its own files fail the same way).
    Bitmap dots(66, 16);
    for (int y = 0; y < 16; ++y) {
        for (int x = (y % 2); x < 66; x += 2) dots.Set(x, y);
    }
    return {{"White", Bitmap(1728, 12)},
            {"Black", black},
            {"Checkerboard", dots},
            {"Pattern", test::PatternPage(203, 61, 7)},
            {"OnePixel", Bitmap(1, 1)},
            {"SampleForm", MakeSamplePage(2)}};
}

class RoundTripTest : public ::testing::TestWithParam<Coding> {};

TEST_P(RoundTripTest, LibtiffDecodesEveryPageBackToItsBits) {
    for (const PageCase& c : Pages()) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> coded = EncodePage(c.page, GetParam());
        try {
            Bitmap back = test::DecodeWithLibtiff(coded, GetParam(), c.page.Width(), c.page.Height());
            EXPECT_TRUE(back == c.page);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllCodings, RoundTripTest, ::testing::Values(Coding::MH, Coding::MR, Coding::MMR),
                         [](const auto& tc) { return std::string(CodingName(tc.param)); });

TEST(CodingMarksTest, MhStartsEveryLineWithEolAndEndsWithRtc) {
    Bitmap page = test::PatternPage(100, 10, 3);
    std::string bits = Bits(EncodePage(page, Coding::MH));
    EXPECT_EQ(bits.substr(0, 12), kEol);  // least significant bit first
    std::string trimmed = WithoutTrailingZeros(bits);
    std::string rtc;
    for (int i = 0; i < 6; ++i) rtc += kEol;
    ASSERT_GE(trimmed.size(), rtc.size());
    EXPECT_EQ(trimmed.substr(trimmed.size() - rtc.size()), rtc);
    EXPECT_EQ(CountEols(bits), 10u + 6u);  // one EOL per line plus RTC
}

TEST(CodingMarksTest, MrTagsEveryFourthLineOneDimensionalAndEndsWithRtc) {
    Bitmap page = test::PatternPage(100, 10, 4);
    std::string bits = Bits(EncodePage(page, Coding::MR));
    EXPECT_EQ(bits.substr(0, 13), kEol + "1");  // the first line is coded one-dimensionally
    std::string trimmed = WithoutTrailingZeros(bits);
    std::string rtc;
    for (int i = 0; i < 6; ++i) rtc += kEol + "1";
    ASSERT_GE(trimmed.size(), rtc.size());
    EXPECT_EQ(trimmed.substr(trimmed.size() - rtc.size()), rtc);
    // Lines 1, 5 and 9 of 10 are one-dimensional (K = 4), plus the six of RTC.
    EXPECT_EQ(CountEols(bits), 16u);
    EXPECT_EQ(CountTaggedOne(bits), 3u + 6u);
}

TEST(CodingMarksTest, MrWithKTwoTagsEveryOtherLine) {
    Bitmap page = test::PatternPage(100, 10, 4);
    EncodeOptions options;
    options.mrK = 2;
    std::vector<std::uint8_t> coded = EncodePage(page, Coding::MR, options);
    EXPECT_EQ(CountTaggedOne(Bits(coded)), 5u + 6u);
    EXPECT_TRUE(test::DecodeWithLibtiff(coded, Coding::MR, 100, 10) == page);
}

TEST(CodingMarksTest, MmrEndsWithEofbAndHasNoEols) {
    Bitmap page = test::PatternPage(100, 10, 5);
    std::string bits = WithoutTrailingZeros(Bits(EncodePage(page, Coding::MMR)));
    ASSERT_GE(bits.size(), 24u);
    EXPECT_EQ(bits.substr(bits.size() - 24), kEol + kEol);
    EXPECT_EQ(CountEols(bits), 2u);
}

TEST(CodingErrorsTest, RefusesWhatCannotBeCoded) {
    EXPECT_THROW(EncodePage(Bitmap(), Coding::MH), PageError);
    EncodeOptions options;
    options.mrK = 3;
    EXPECT_THROW(EncodePage(Bitmap(8, 8), Coding::MR, options), PageError);
}

TEST(CodingNamesTest, ParsesTheCodingNames) {
    EXPECT_EQ(ParseCoding("mh"), Coding::MH);
    EXPECT_EQ(ParseCoding("MR"), Coding::MR);
    EXPECT_EQ(ParseCoding("Mmr"), Coding::MMR);
    EXPECT_FALSE(ParseCoding("g4"));
    EXPECT_FALSE(ParseCoding(""));
}

}  // namespace
}  // namespace qm::emulator
