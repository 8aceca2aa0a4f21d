// Pages encoded by libtiff decode to exactly the source bitmap.
#include <gtest/gtest.h>

#include <string>

#include "decode_test_util.h"

namespace {

using qm::DecodeOutcome;
using qmtest::Coding;
using qmtest::Page;
using qmtest::TiffCoding;

// Checks the decoders against libtiff as an independent encoder. AllCases lists combinations of
// coding, fill bits, line width and page kind, and GoogleTest runs the Interop test once for each.
// A run draws the page, has libtiff code it, decodes the strip and compares the result with the
// source bits. Each run has its own temporary directory, so the cases share no files.
enum class Kind { kText, kLineArt, kHalftone, kWhite, kBlack, kRunSweep };

// The text page takes the width as its seed, so a given width asks for the same text under each
// coding.
Page Make(Kind kind, int width, int height) {
    switch (kind) {
        case Kind::kText: return qmtest::MakeTextPage(width, height, static_cast<unsigned>(width));
        case Kind::kLineArt: return qmtest::MakeLineArtPage(width, height);
        case Kind::kHalftone: return qmtest::MakeHalftonePage(width, height);
        case Kind::kWhite: return qmtest::MakeWhitePage(width, height);
        case Kind::kBlack: return qmtest::MakeBlackPage(width, height);
        case Kind::kRunSweep: return qmtest::MakeRunSweepPage(width, height);
    }
    // Reached only for a value outside the enumerators; the page is then 0 by 0.
    return {};
}

const char* KindName(Kind kind) {
    switch (kind) {
        case Kind::kText: return "Text";
        case Kind::kLineArt: return "LineArt";
        case Kind::kHalftone: return "Halftone";
        case Kind::kWhite: return "White";
        case Kind::kBlack: return "Black";
        case Kind::kRunSweep: return "RunSweep";
    }
    return "";
}

struct InteropCase {
    TiffCoding coding;
    bool fill;
    int width;
    Kind kind;
};

// Builds the test name from all four fields, as in MRK2Fill_1728_Text. GoogleTest requires unique
// names of letters, digits and underscores, so a field added to InteropCase has to appear here if
// cases can differ in it alone.
std::string Name(const InteropCase& c) {
    const char* coding = c.coding == TiffCoding::kMH     ? "MH"
                         : c.coding == TiffCoding::kMRK2 ? "MRK2"
                         : c.coding == TiffCoding::kMRK4 ? "MRK4"
                                                         : "MMR";
    return std::string(coding) + (c.fill ? "Fill" : "") + "_" + std::to_string(c.width) + "_" +
           KindName(c.kind);
}

void PrintTo(const InteropCase& c, std::ostream* os) { *os << Name(c); }

class Interop : public ::testing::TestWithParam<InteropCase> {};

TEST_P(Interop, DecodesToTheSourceBitmap) {
    const InteropCase& c = GetParam();
    qmtest::TempDir dir;
    const Page page = Make(c.kind, c.width, 120);
    const qmtest::Bytes coded = qmtest::EncodeWithLibtiff(dir, page, c.coding, c.fill);
    // Both K values go to the one MR decoder: the tag bit after each end-of-line code tells it how
    // the next line is coded, so it needs no K.
    const Coding coding = c.coding == TiffCoding::kMH    ? Coding::kMH
                          : c.coding == TiffCoding::kMMR ? Coding::kMMR
                                                         : Coding::kMR;
    // No path is given, so this runs the per-bit decoder.
    const auto result = qmtest::RunDecoder(dir, coding, coded, c.width);
    EXPECT_EQ(result.outcome, DecodeOutcome::kEndOfPage);
    // Rows follow each other without padding: at width 13, 120 lines are 1560 bits or 195 bytes,
    // where padded rows would take 240.
    const qmtest::Bytes expected = qmtest::PackContinuous(page);
    // A size mismatch ends the test here, before the contents are compared.
    ASSERT_EQ(result.output.size(), expected.size());
    EXPECT_TRUE(result.output == expected) << "decoded bitmap differs from the source";
}

// Three T.4 codings with and without fill, plus T.6, make 7 variants; with 3 widths and 6 kinds
// that is 126 cases. The two odd widths add 12, for 138 in all.
std::vector<InteropCase> AllCases() {
    std::vector<InteropCase> cases;
    const Kind kinds[] = {Kind::kText, Kind::kLineArt, Kind::kHalftone, Kind::kWhite, Kind::kBlack,
                          Kind::kRunSweep};
    for (TiffCoding coding : {TiffCoding::kMH, TiffCoding::kMRK2, TiffCoding::kMRK4, TiffCoding::kMMR}) {
        for (bool fill : {false, true}) {
            // EncodeWithLibtiff ignores fill for T.6, so these cases would only repeat the ones
            // without it.
            if (coding == TiffCoding::kMMR && fill) continue;
            for (int width : {1728, 2048, 2432}) {
                for (Kind kind : kinds) cases.push_back({coding, fill, width, kind});
            }
        }
    }
    // Line widths that are not a multiple of 8 (T.6 only: the width comes
    // from the page record).
    for (int width : {1001, 13}) {
        for (Kind kind : kinds) cases.push_back({TiffCoding::kMMR, false, width, kind});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Libtiff, Interop, ::testing::ValuesIn(AllCases()),
                         [](const auto& p) { return Name(p.param); });

}  // namespace
