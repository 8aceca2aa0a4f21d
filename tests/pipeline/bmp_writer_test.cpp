// Turning a decoded page file into a 1-bit BMP under the same path.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "support/connection_access.h"
#include "pipeline/bmp_writer.h"
#include "support/test_support.h"

namespace qm {
namespace {

// Runs WriteBmpFile on a decoded page file and checks the BMP that takes its place, header field
// by field and row by row. Each table row sets the page record, the open mode and the input size;
// the test fills the input with a known pattern and derives the expected rows from it. U32 and U16
// read little-endian fields: U32 starts at the highest byte, so 3E 00 00 00 gives 62. Page record
// and mode pass through shared state, which has to be reset after a test.
std::uint32_t U32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v * 256 + static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
    return v;
}
std::uint16_t U16(const std::string& s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) +
                                      256 * static_cast<unsigned char>(s[at + 1]));
}

struct BmpCase {
    const char* name;
    int width;
    int height;
    int resolution;
    int openMode;
    std::size_t decodedBytes;
    // In mode 1 a row is padded to a multiple of 4 bytes: width 100 needs 13 bytes and gets 16.
    // Mode 0 expects 64 bytes more, so 216 becomes 280 and width zero gives 64.
    std::uint32_t stride;
    std::uint32_t rows;  // rows in the file
    std::int32_t ppm;
};

class BmpWriterTest : public ::testing::TestWithParam<BmpCase> {
protected:
    void TearDown() override {
        // The record is a local of the test body and is gone by now, so the shared pointer must
        // not keep its address.
        qm::test::State().pCurPage = nullptr;
        qm::test::State().nOpenMode = 1;
    }
    test::Sandbox sandbox_;
};

TEST_P(BmpWriterTest, WritesHeadersPaletteAndPaddedRows) {
    const BmpCase& c = GetParam();
    const std::string path = sandbox_.TempDir() + "/DEC1234.tmp";
    std::string decoded(c.decodedBytes, '\0');
    // The step of 7 repeats only after 256 bytes, so a shifted or doubled row does not match.
    for (std::size_t i = 0; i < decoded.size(); ++i) decoded[i] = static_cast<char>(i * 7 + 1);
    std::ofstream(path, std::ios::binary) << decoded;

    PageInfo page;
    page.nWidth = c.width;
    page.nHeight = c.height;
    page.nResolution = c.resolution;
    qm::test::State().pCurPage = &page;
    qm::test::State().nOpenMode = c.openMode;
    // The result is the page's height even when fewer rows were decoded: FewerRowsThanHeight
    // returns 9 with 2 rows in the file.
    EXPECT_EQ(WriteBmpFile(path.c_str(), qm::test::State().pCurPage.load(), qm::test::State().nOpenMode.load()), c.height);

    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    const std::string bmp = out.str();
    // Headers and palette take 14 + 40 + 8 = 62 bytes. The file's real size follows the rows
    // present, while the sizes in the header follow the height: FewerRowsThanHeight is 78 bytes
    // long but states 134.
    ASSERT_EQ(bmp.size(), 62u + c.rows * c.stride);
    EXPECT_EQ(bmp.substr(0, 2), "BM");
    EXPECT_EQ(U32(bmp, 2), c.stride * static_cast<std::uint32_t>(c.height) + 62);
    EXPECT_EQ(U32(bmp, 6), 0u);
    EXPECT_EQ(U32(bmp, 10), 62u);
    EXPECT_EQ(U32(bmp, 14), 40u);
    // The stated width covers the padding too: width 100 has a stride of 16 and is written as 128.
    EXPECT_EQ(U32(bmp, 18), c.stride * 8);
    EXPECT_EQ(U32(bmp, 22), static_cast<std::uint32_t>(c.height));
    EXPECT_EQ(U16(bmp, 26), 1);
    EXPECT_EQ(U16(bmp, 28), 1);
    EXPECT_EQ(U32(bmp, 30), 0u);
    EXPECT_EQ(U32(bmp, 34), c.stride * static_cast<std::uint32_t>(c.height));
    EXPECT_EQ(U32(bmp, 38), static_cast<std::uint32_t>(c.ppm));
    EXPECT_EQ(U32(bmp, 42), static_cast<std::uint32_t>(c.ppm));
    EXPECT_EQ(U32(bmp, 46), 0u);
    EXPECT_EQ(U32(bmp, 50), 0u);
    // The length must be given, because the literal starts with a zero byte and would otherwise
    // make an empty string.
    EXPECT_EQ(bmp.substr(54, 8), std::string("\0\0\0\0\xFF\xFF\xFF\0", 8));
    const std::size_t r = static_cast<std::size_t>(c.width + 7) / 8;
    for (std::uint32_t i = 0; i < c.rows; ++i) {
        const std::string row = bmp.substr(62 + i * c.stride, c.stride);
        std::string want = decoded.substr(i * r, r);
        // In LastRowBegun the tenth row starts at byte 117 of 122, so 5 bytes are real and 8 zeros
        // are added.
        want.resize(r, '\0');  // a row the page only begins is padded white
        ASSERT_EQ(row.substr(0, r), want) << "row " << i;
        ASSERT_EQ(row.substr(r), std::string(c.stride - r, '\0')) << "row " << i;
    }
    EXPECT_TRUE(sandbox_.TempFiles("IMD").empty());
}

// TenRowsAndFiveBytes holds the start of an eleventh row, which the height of 10 cuts off.
// Resolutions outside 0 to 3 give 0 pixels per metre.
INSTANTIATE_TEST_SUITE_P(
    Pages, BmpWriterTest,
    ::testing::Values(
        //     name           width height res mode bytes        S    rows  ppm
        BmpCase{"Width1728", 1728, 4, 0, 1, 216 * 4, 216, 4, 7874},
        BmpCase{"Width1728Wide", 1728, 4, 1, 0, 216 * 4, 280, 4, 11811},
        BmpCase{"Width100", 100, 3, 2, 1, 13 * 3, 16, 3, 15748},
        BmpCase{"TenRowsAndFiveBytes", 100, 10, 3, 1, 13 * 10 + 5, 16, 10, 23622},
        // The last row begun but not filled is kept, padded white.
        BmpCase{"LastRowBegun", 100, 10, 3, 1, 13 * 9 + 5, 16, 10, 23622},
        BmpCase{"FewerRowsThanHeight", 64, 9, 0, 1, 8 * 2, 8, 2, 7874},
        BmpCase{"EmptyDecodedPage", 1728, 5, 0, 1, 0, 216, 0, 7874},
        BmpCase{"ResolutionFour", 32, 1, 4, 1, 4, 4, 1, 0},
        BmpCase{"NegativeResolution", 32, 1, -1, 1, 4, 4, 1, 0},
        BmpCase{"WidthZero", 0, 3, 0, 1, 40, 0, 0, 7874},
        BmpCase{"WidthZeroWide", 0, 3, 0, 0, 40, 64, 0, 7874}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(BmpWriterFailureTest, MissingDecodedPageLeavesNoFiles) {
    test::Sandbox sandbox;
    PageInfo page;
    page.nWidth = 8;
    page.nHeight = 1;
    qm::test::State().pCurPage = &page;
    // This file is deliberately not created, so the writer has no input to open.
    const std::string path = sandbox.TempDir() + "/DECmissing.tmp";
    EXPECT_EQ(WriteBmpFile(path.c_str(), qm::test::State().pCurPage.load(), qm::test::State().nOpenMode.load()), -1);
    EXPECT_TRUE(sandbox.TempFiles().empty());
    qm::test::State().pCurPage = nullptr;
    EXPECT_EQ(WriteBmpFile(path.c_str(), qm::test::State().pCurPage.load(), qm::test::State().nOpenMode.load()), -1);  // no page record: nothing to write
}

}  // namespace
}  // namespace qm
