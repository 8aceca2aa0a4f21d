// The tool's pieces on their own: taking a page out of the library's BMP,
// the image writers, the option parser and the progress line.
#include <gtest/gtest.h>

#include <png.h>
#include <tiffio.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "exports/globals.h"
#include "image_writers.h"
#include "options.h"
#include "image_writers.h"
#include "page_output.h"
#include "pipeline/bmp_writer.h"
#include "progress.h"
#include "stream/page_info.h"
#include "support/test_support.h"
#include "tool_test_util.h"

namespace qmtool {
namespace {

using qmtest::RandomPage;

// The BMP the library makes of a page: the page as its decoders leave it (one
// continuous bit stream, an incomplete last byte dropped), then its writer.
std::vector<std::uint8_t> LibraryBmp(qm::test::Sandbox& sandbox, const PageImage& page) {
    std::vector<std::uint8_t> stream((static_cast<std::size_t>(page.width) * page.height) / 8, 0);
    for (int y = 0; y < page.height; ++y) {
        for (int x = 0; x < page.width; ++x) {
            const std::size_t bit = static_cast<std::size_t>(y) * page.width + x;
            if (bit / 8 < stream.size() && page.Black(x, y)) stream[bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
        }
    }
    const std::string path = sandbox.TempDir() + "/decoded";
    qmtest::WriteBytes(path, stream);
    qm::PageInfo info;
    info.nWidth = page.width;
    info.nHeight = page.height;
    info.nResolution = page.resolution;
    qm::g_pCurPage = &info;
    qm::g_nOpenMode = 1;
    EXPECT_EQ(qm::WriteBmpFile(path.c_str()), page.height);
    qm::g_pCurPage = nullptr;
    std::vector<std::uint8_t> bmp = qmtest::ReadBytes(path);
    std::filesystem::remove(path);
    return bmp;
}

struct BmpCase {
    const char* name;
    int width;
    int height;
    int missingRows;  // rows the library's layout loses at the end of the page
};
void PrintTo(const BmpCase& c, std::ostream* os) { *os << c.name; }

class PageFromLibraryBmp : public ::testing::TestWithParam<BmpCase> {
protected:
    qm::test::Sandbox sandbox_;
};

TEST_P(PageFromLibraryBmp, GivesBackThePage) {
    const BmpCase& c = GetParam();
    const PageImage page = RandomPage(c.width, c.height, 2, 7);
    BmpPage got;
    std::string problem;
    ASSERT_TRUE(PageFromBmp(LibraryBmp(sandbox_, page), c.width, &got, &problem)) << problem;
    EXPECT_FALSE(got.widthGuessed);
    EXPECT_EQ(got.missingRows, c.missingRows);
    EXPECT_EQ(got.image.width, c.width);
    EXPECT_EQ(got.image.height, c.height);
    EXPECT_EQ(got.image.resolution, 2);
    const std::size_t kept = page.Stride() * static_cast<std::size_t>(c.height - c.missingRows);
    EXPECT_TRUE(std::equal(page.bits.begin(), page.bits.begin() + static_cast<std::ptrdiff_t>(kept), got.image.bits.begin()));
    for (std::size_t i = kept; i < got.image.bits.size(); ++i) ASSERT_EQ(got.image.bits[i], 0) << "byte " << i;
}

// Widths: a fax line (a multiple of 32), a multiple of 8 only (the BMP is
// wider than the page), and widths whose lines do not start on a byte (the
// library then lays rows across the line starts and loses the page's end).
const BmpCase kBmpCases[] = {
    {"Fax1728", 1728, 40, 0},
    {"Width1000", 1000, 33, 0},
    {"Width203", 203, 50, 1},
    {"Width100", 100, 9, 1},
    {"Width13", 13, 63, 1},
    {"Width13Whole", 13, 64, 0},
};
INSTANTIATE_TEST_SUITE_P(Widths, PageFromLibraryBmp, ::testing::ValuesIn(kBmpCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(PageFromBmp, KeepsThePaddedWidthWhenThePageWidthDoesNotFit) {
    qm::test::Sandbox sandbox;
    const PageImage page = RandomPage(640, 10, 0, 3);
    BmpPage got;
    std::string problem;
    ASSERT_TRUE(PageFromBmp(LibraryBmp(sandbox, page), 1728, &got, &problem)) << problem;
    EXPECT_TRUE(got.widthGuessed);
    EXPECT_EQ(got.image.width, 640);  // 640 is its own padded width
    EXPECT_EQ(got.image.bits, page.bits);
}

TEST(PageFromBmp, RefusesWhatIsNoLibraryBmp) {
    qm::test::Sandbox sandbox;
    const std::vector<std::uint8_t> good = LibraryBmp(sandbox, RandomPage(64, 4, 0, 1));
    struct Case {
        const char* name;
        std::size_t offset;
        std::uint8_t value;
    };
    const Case cases[] = {{"magic", 0, 'X'}, {"bits per pixel", 28, 8}, {"compression", 30, 1},
                          {"width not padded", 18, 65}, {"zero height", 22, 0}, {"pixel offset", 10, 200}};
    for (const Case& c : cases) {
        std::vector<std::uint8_t> bad = good;
        bad[c.offset] = c.value;
        if (c.offset == 22) bad[23] = bad[24] = bad[25] = 0;
        BmpPage got;
        std::string problem;
        EXPECT_FALSE(PageFromBmp(bad, 64, &got, &problem)) << c.name;
        EXPECT_FALSE(problem.empty()) << c.name;
    }
    BmpPage got;
    std::string problem;
    EXPECT_FALSE(PageFromBmp(std::vector<std::uint8_t>(good.begin(), good.begin() + 20), 64, &got, &problem));
}

TEST(PageFromBmp, ARowCutShortIsWhite) {
    qm::test::Sandbox sandbox;
    const PageImage page = RandomPage(1728, 20, 0, 5);
    std::vector<std::uint8_t> bmp = LibraryBmp(sandbox, page);
    bmp.resize(bmp.size() - 216 * 3 - 5);  // three whole rows and a piece missing
    BmpPage got;
    std::string problem;
    ASSERT_TRUE(PageFromBmp(bmp, 1728, &got, &problem)) << problem;
    EXPECT_EQ(got.missingRows, 4);
    EXPECT_EQ(got.image.height, 20);
}

class Writers : public ::testing::Test {
protected:
    qmtest::ScratchDir dir_;
};

TEST_F(Writers, PbmIsTheBitsWithAHeader) {
    const PageImage page = RandomPage(203, 11, 0, 9);
    const std::string path = dir_.File("p.pbm");
    std::string problem;
    ASSERT_TRUE(WritePbmFile(page, path, &problem)) << problem;
    const auto bytes = qmtest::ReadBytes(path);
    const std::string header = "P4\n203 11\n";
    ASSERT_EQ(bytes.size(), header.size() + page.bits.size());
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(header.size())), header);
    EXPECT_TRUE(std::equal(page.bits.begin(), page.bits.end(), bytes.begin() + static_cast<std::ptrdiff_t>(header.size())));
}

TEST_F(Writers, PngDecodesToThePageBlackOnWhite) {
    const PageImage page = RandomPage(1000, 17, 1, 4);
    const std::string path = dir_.File("p.png");
    std::string problem;
    ASSERT_TRUE(WritePngFile(page, path, &problem)) << problem;
    const qmtest::Grey grey = qmtest::ReadPng(path);
    EXPECT_EQ(grey.dpi, 300);
    qmtest::ExpectSamePixels(grey, page);
}

TEST_F(Writers, TiffHoldsEveryPageWithT6) {
    const std::vector<PageImage> pages = {RandomPage(1728, 30, 0, 1), RandomPage(1000, 12, 3, 2),
                                          RandomPage(203, 9, 1, 3)};
    const std::string path = dir_.File("p.tiff");
    std::string problem;
    {
        TiffDocument doc;
        ASSERT_TRUE(doc.Open(path, &problem)) << problem;
        for (const PageImage& page : pages) ASSERT_TRUE(doc.AddPage(page, &problem)) << problem;
        ASSERT_TRUE(doc.Close(&problem)) << problem;
    }
    const std::vector<qmtest::Grey> read = qmtest::ReadTiff(path);
    ASSERT_EQ(read.size(), pages.size());
    for (std::size_t i = 0; i < pages.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(read[i].compression, COMPRESSION_CCITTFAX4);
        EXPECT_EQ(read[i].dpi, ResolutionDpi(pages[i].resolution));
        qmtest::ExpectSamePixels(read[i], pages[i]);
    }
}

TEST_F(Writers, TiffWithoutPagesLeavesNoFile) {
    const std::string path = dir_.File("empty.tiff");
    std::string problem;
    TiffDocument doc;
    ASSERT_TRUE(doc.Open(path, &problem));
    ASSERT_TRUE(doc.Close(&problem));
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(Writers, AFileThatCannotBeMadeIsReported) {
    const PageImage page = RandomPage(16, 4, 0, 1);
    const std::string path = dir_.File("missing-dir/p");
    std::string problem;
    EXPECT_FALSE(WritePngFile(page, path + ".png", &problem));
    EXPECT_NE(problem.find("cannot write"), std::string::npos);
    EXPECT_FALSE(WritePbmFile(page, path + ".pbm", &problem));
    TiffDocument doc;
    EXPECT_FALSE(doc.Open(path + ".tiff", &problem));
}

TEST(PageOutputNames, SortInPageOrder) {
    EXPECT_EQ(PageDigits(1), 3);
    EXPECT_EQ(PageDigits(999), 3);
    EXPECT_EQ(PageDigits(1000), 4);
    PageOutput out("/o", OutputFormat::Png, 0, PageDigits(12));
    EXPECT_EQ(out.PagePath(2), "/o/page-002.png");
    EXPECT_LT(out.PagePath(9), out.PagePath(10));
    EXPECT_EQ(PageOutput("/o", OutputFormat::Pbm, 0, 4).PagePath(12), "/o/page-0012.pbm");
    EXPECT_EQ(PageOutput("/o", OutputFormat::Tiff, 0, 3).PagePath(5), "/o/pages.tiff");
}

struct OptionCase {
    const char* name;
    std::vector<std::string> args;
    unsigned accept;
    bool ok;
    const char* problemPart;  // for failures
};
void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

class ToolOptionsParse : public ::testing::TestWithParam<OptionCase> {};

TEST_P(ToolOptionsParse, AcceptsOrNamesTheProblem) {
    const OptionCase& c = GetParam();
    ToolOptions opt;
    std::string problem;
    EXPECT_EQ(ParseToolOptions(c.args, c.accept, &opt, &problem), c.ok) << problem;
    if (!c.ok) {
        EXPECT_NE(problem.find(c.problemPart), std::string::npos) << problem;
    }
}

constexpr unsigned kScan = kAcceptBoxFile | kAcceptCoding | kAcceptResolution | kAcceptOutput;
const OptionCase kOptionCases[] = {
    {"Minimal", {"--out", "d"}, kScan, true, ""},
    {"OutRequired", {"--emulate"}, kScan, false, "--out"},
    {"BoxRange", {"--box", "21", "--out", "d"}, kScan, false, "--box"},
    {"FileZero", {"--file", "0", "--out", "d"}, kScan, false, "--file"},
    {"BadCoding", {"--coding", "g4", "--out", "d"}, kScan, false, "mh, mr or mmr"},
    {"BadFormat", {"--format", "jpg", "--out", "d"}, kScan, false, "png, tiff"},
    {"ResolutionWithoutPages", {"--resolution", "1", "--out", "d"}, kScan, false, "--emulate PAGE"},
    {"ResolutionWithPages", {"--emulate", "a.pbm", "--resolution", "1", "--out", "d"}, kScan, true, ""},
    {"EmulateAndDevice", {"--emulate", "--device", "/dev/x", "--out", "d"}, kScan, false, "exclude"},
    {"FaultWithDevice", {"--device", "/dev/x", "--emulate-fault", "garbage", "--out", "d"}, kScan, false,
     "emulated"},
    {"UnknownFault", {"--emulate-fault", "explode", "--out", "d"}, kScan, false, "explode"},
    {"BadPacketRef", {"--emulate-fault", "drop=2", "--out", "d"}, kScan, false, "drop=2"},
    {"MissingValue", {"--out"}, kScan, false, "needs a value"},
    {"OptionNotTaken", {"--page", "2"}, 0, false, "unknown option"},
    {"StrayArgument", {"extra"}, 0, false, "unexpected argument"},
};
INSTANTIATE_TEST_SUITE_P(Cases, ToolOptionsParse, ::testing::ValuesIn(kOptionCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(ToolOptionsParse, EmulatedPagesAndFaults) {
    ToolOptions opt;
    std::string problem;
    ASSERT_TRUE(ParseToolOptions({"--emulate", "a.pbm", "b.tif", "--coding", "mr", "--emulate-fault",
                                  "drop=2:3,stall=1:4,packet=512,never-answer,busy-printer,split=10:20", "--out", "d"},
                                 kScan, &opt, &problem))
        << problem;
    EXPECT_TRUE(opt.device.emulate);
    EXPECT_EQ(opt.device.pages, (std::vector<std::string>{"a.pbm", "b.tif"}));
    EXPECT_EQ(opt.coding, 2);
    EXPECT_EQ(opt.device.storeCoding, 2);
    const auto& f = opt.device.config.faults;
    ASSERT_TRUE(f.dropPacket.has_value());
    EXPECT_EQ(f.dropPacket->page, 2);
    EXPECT_EQ(f.dropPacket->sequence, 3);
    ASSERT_TRUE(f.stallAfter.has_value());
    EXPECT_EQ(f.stallAfter->sequence, 4);
    EXPECT_EQ(opt.device.config.packetPayload, 512u);
    EXPECT_TRUE(f.neverAnswer);
    EXPECT_TRUE(f.busyPrinter);
    EXPECT_FALSE(f.failWrites);
    EXPECT_EQ(f.splitAt, (std::vector<std::size_t>{10, 20}));
}

TEST(ProgressLineText, ShowsPagesShareAndSize) {
    ProgressState state;
    state.pagesDone = 1;
    state.pagesTotal = 3;
    state.pageSizeKb = 40;
    state.packets = 5;  // 20 of 40 KB
    const std::string line = ProgressLine(state, 79);
    EXPECT_EQ(line.rfind("page 2/3 [", 0), 0u) << line;
    EXPECT_NE(line.find("50%"), std::string::npos) << line;
    EXPECT_NE(line.find("20/40 KB"), std::string::npos) << line;
    EXPECT_LE(line.size(), 79u);
    state.packets = 50;  // more packets than announced: capped
    EXPECT_NE(ProgressLine(state, 79).find("100%  40/40 KB"), std::string::npos);
    EXPECT_LE(ProgressLine(state, 20).size(), 20u);
}

}  // namespace
}  // namespace qmtool
