// Cut-off and corrupted pages end cleanly: every prefix of a small coded page,
// and pages with random bit flips. Run these under AddressSanitizer and
// UndefinedBehaviorSanitizer as well (-DQM_SANITIZE=address,undefined).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "decode_test_util.h"

namespace {

using qm::DecodeOutcome;
using qmtest::Bytes;
using qmtest::Coding;
using qmtest::TiffCoding;

struct RobustCase {
    const char* name;
    TiffCoding tiff;
    Coding coding;
    int width;
};
void PrintTo(const RobustCase& c, std::ostream* os) { *os << c.name; }

const RobustCase kCases[] = {
    {"MH", TiffCoding::kMH, Coding::kMH, 64},
    {"MRK2", TiffCoding::kMRK2, Coding::kMR, 64},
    {"MRK4", TiffCoding::kMRK4, Coding::kMR, 64},
    {"MMR", TiffCoding::kMMR, Coding::kMMR, 61},
};

class Robustness : public ::testing::TestWithParam<RobustCase> {
protected:
    Bytes Encode() {
        qmtest::Page page = qmtest::MakeTextPage(GetParam().width, 40, 7);
        const qmtest::Page halftone = qmtest::MakeHalftonePage(GetParam().width, 40);
        for (std::size_t i = page.pixels.size() / 2; i < page.pixels.size(); ++i)
            page.pixels[i] = halftone.pixels[i];
        return qmtest::EncodeWithLibtiff(dir_, page, GetParam().tiff, false);
    }
    qmtest::TempDir dir_;
};

// a's pixels begin b: a's bytes begin b's, except that the pixels after a's
// last pixel in its last byte are white padding.
bool IsPrefix(const Bytes& a, const Bytes& b) {
    if (a.size() > b.size()) return false;
    if (a.empty()) return true;
    const std::size_t last = a.size() - 1;
    return std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(last), b.begin()) &&
           (a[last] & ~b[last]) == 0;
}

// Decoding is sequential, so a cut-off page decodes to a prefix of the whole
// page's pixels and ends at the end of its input, never reading past it.
TEST_P(Robustness, EveryPrefixEndsCleanly) {
    const Bytes coded = Encode();
    const auto full = qmtest::RunDecoder(dir_, GetParam().coding, coded, GetParam().width);
    ASSERT_EQ(full.outcome, DecodeOutcome::kEndOfPage);
    for (std::size_t n = 0; n < coded.size(); ++n) {
        const Bytes prefix(coded.begin(), coded.begin() + static_cast<std::ptrdiff_t>(n));
        const auto r = qmtest::RunDecoder(dir_, GetParam().coding, prefix, GetParam().width);
        ASSERT_TRUE(IsPrefix(r.output, full.output)) << "prefix " << n;
        ASSERT_TRUE(r.outcome == DecodeOutcome::kEndOfInput || r.outcome == DecodeOutcome::kEndOfPage)
            << "prefix " << n << ": " << qm::DecodeOutcomeText(r.outcome);
    }
}

TEST_P(Robustness, RandomBitFlipsEndCleanly) {
    const Bytes coded = Encode();
    std::mt19937 rng(12345);
    int stoppedEarly = 0;
    for (int trial = 0; trial < 300; ++trial) {
        Bytes corrupt = coded;
        const int flips = 1 + static_cast<int>(rng() % 8);
        for (int f = 0; f < flips; ++f) {
            const std::size_t bit = rng() % (corrupt.size() * 8);
            corrupt[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        }
        const auto r = qmtest::RunDecoder(dir_, GetParam().coding, corrupt, GetParam().width);
        ASSERT_NE(r.outcome, DecodeOutcome::kNone);
        if (r.outcome == DecodeOutcome::kInvalidCode || r.outcome == DecodeOutcome::kInvalidData)
            ++stoppedEarly;
        if (GetParam().coding == Coding::kMMR) {
            // A T.6 line never grows past its width: at most one line per
            // coded bit.
            ASSERT_LE(r.output.size() * 8, corrupt.size() * 8 * static_cast<std::size_t>(GetParam().width))
                << "trial " << trial;
        }
    }
    // The flips do hit the invalid-code and invalid-data paths.
    EXPECT_GT(stoppedEarly, 0);
}

TEST_P(Robustness, RandomBytesEndCleanly) {
    std::mt19937 rng(999);
    for (int trial = 0; trial < 200; ++trial) {
        Bytes noise(1 + rng() % 400);
        for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
        const auto r = qmtest::RunDecoder(dir_, GetParam().coding, noise, GetParam().width);
        ASSERT_NE(r.outcome, DecodeOutcome::kNone);
    }
}

INSTANTIATE_TEST_SUITE_P(Pages, Robustness, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
