// Reading pages from PBM (P1, P4) and TIFF files, and refusing what is not a page.
#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>

#include <cstdio>

#include "emulator/bitmap.h"
#include "test_support.h"

namespace qm::emulator {
namespace {

// Copies by length, so zero bytes inside the text survive, and bytes such as 0x88 keep their value
// even where char is signed.
std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Only builds a name and creates nothing, which is what the test of a missing file relies on.
std::string TempPath(const std::string& name) {
    return ::testing::TempDir() + "qm_emulator_input_" + name;
}

// The 5 x 3 picture every good case below describes:
//   1 0 0 0 1
//   0 1 0 1 0
//   0 0 1 0 0
Bitmap Expected() {
    // Set takes the column first, then the row. Packed with the leftmost pixel in the highest bit,
    // the rows are 0x88, 0x50 and 0x20, the bytes used in the raw cases and the TIFF test.
    Bitmap b(5, 3);
    b.Set(0, 0);
    b.Set(4, 0);
    b.Set(1, 1);
    b.Set(3, 1);
    b.Set(2, 2);
    return b;
}

struct GoodCase {
    const char* name;
    std::string bytes;
};

class PbmGoodTest : public ::testing::TestWithParam<GoodCase> {};

// The name passed to ReadPbm matters only for error texts, so any word will do here.
TEST_P(PbmGoodTest, ReadsThePicture) {
    Bitmap page = ReadPbm(Bytes(GetParam().bytes), "case");
    EXPECT_TRUE(page == Expected());
}

// In the packed plain case 14 digits stand on one line and the 15th on the next, so line breaks
// need not follow the rows. In the padded raw case 0x8F is 10001111, whose first five bits 10001
// are the top row. The explicit lengths count 7 header bytes plus the pixel data.
INSTANTIATE_TEST_SUITE_P(
    Table, PbmGoodTest,
    ::testing::Values(GoodCase{"PlainSpaced", "P1\n5 3\n1 0 0 0 1\n0 1 0 1 0\n0 0 1 0 0\n"},
                      GoodCase{"PlainPackedWithComments", "P1 # a comment\n# another\n5\n3\n10001010100010\n0"},
                      GoodCase{"Raw", std::string("P4\n5 3\n\x88\x50\x20", 10)},
                      // Bits beyond the width in each row carry nothing.
                      GoodCase{"RawWithPaddingBits", std::string("P4 5 3 \x8F\x57\x27", 10)},
                      GoodCase{"RawWithTrailingBytes", std::string("P4\n5 3\n\x88\x50\x20\xFF\xFF", 12)}),
    [](const auto& tc) { return std::string(tc.param.name); });

struct BadCase {
    const char* name;
    std::string bytes;
    const char* message;  // part of the error text
};

class PbmBadTest : public ::testing::TestWithParam<BadCase> {};

// The error has to name the file as well as the reason. An exception of another type is not caught
// here and fails the test.
TEST_P(PbmBadTest, FailsWithAClearMessage) {
    try {
        ReadPbm(Bytes(GetParam().bytes), "bad.pbm");
        FAIL() << "no error";
    } catch (const PageError& e) {
        std::string text = e.what();
        EXPECT_NE(text.find("bad.pbm"), std::string::npos) << text;
        EXPECT_NE(text.find(GetParam().message), std::string::npos) << text;
    }
}

// Widths 0 and 70000 break the limit on a single side. 65535 by 65535 passes that limit but asks
// for 4294836225 pixels, so it needs a separate check of the area. The truncated raw case has one
// of its three row bytes, the plain one three of its four pixels.
INSTANTIATE_TEST_SUITE_P(
    Table, PbmBadTest,
    ::testing::Values(BadCase{"Empty", "", "not a PBM"}, BadCase{"Greymap", "P5\n5 3\n255\n", "P5"},
                      BadCase{"NoHeight", "P1\n5\n", "height"}, BadCase{"ZeroWidth", "P4\n0 3\n", "outside"},
                      BadCase{"TooWide", "P4\n70000 1\n", "outside"},
                      BadCase{"TooLarge", "P4\n65535 65535\n", "too large"},
                      BadCase{"TruncatedRaw", std::string("P4\n5 3\n\x88", 8), "truncated"},
                      BadCase{"NoSpaceAfterHeader", "P4\n5 3", "white space"},
                      BadCase{"BadPlainPixel", "P1\n2 1\n1 2\n", "bad P1 pixel"},
                      BadCase{"TruncatedPlain", "P1\n2 2\n1 0 1\n", "truncated"}),
    [](const auto& tc) { return std::string(tc.param.name); });

// Writes a one-strip TIFF with one sample per pixel. The rows are already packed and follow each
// other without gaps; height must not be 0 and must divide their total size. It returns void
// because ASSERT_NE needs that, and a failure there ends only this function, not the calling test.
void WriteTiff(const std::string& path, int width, int height, int bits, int photometric,
               const std::vector<std::uint8_t>& rows) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
    // CCITT Group 4 codes only bilevel images, so the grey page is stored uncompressed.
    TIFFSetField(tif, TIFFTAG_COMPRESSION, bits == 1 ? COMPRESSION_CCITTFAX4 : COMPRESSION_NONE);
    // Three bytes over three rows give a stride of 1; the grey page with four bytes in one row
    // gives 4.
    std::size_t stride = rows.size() / static_cast<std::size_t>(height);
    for (int y = 0; y < height; ++y) {
        // TIFFWriteScanline takes a pointer to non-const data, so it gets a copy of each row.
        std::vector<std::uint8_t> row(rows.begin() + static_cast<std::ptrdiff_t>(y * stride),
                                      rows.begin() + static_cast<std::ptrdiff_t>((y + 1) * stride));
        TIFFWriteScanline(tif, row.data(), static_cast<std::uint32_t>(y), 0);
    }
    TIFFClose(tif);
}

// The second set of bytes is the complement of the first, for example 0x77 for 0x88. Both files
// therefore show the same picture, and the reader must invert one of them.
TEST(TiffInputTest, ReadsBilevelPagesWhicheverWayTheyCallBlack) {
    std::string white = TempPath("miniswhite.tif"), black = TempPath("minisblack.tif");
    WriteTiff(white, 5, 3, 1, PHOTOMETRIC_MINISWHITE, {0x88, 0x50, 0x20});
    WriteTiff(black, 5, 3, 1, PHOTOMETRIC_MINISBLACK, {0x77, 0xAF, 0xDF});
    EXPECT_TRUE(LoadPage(white) == Expected());
    EXPECT_TRUE(LoadPage(black) == Expected());
    std::remove(white.c_str());
    std::remove(black.c_str());
}

TEST(TiffInputTest, ThresholdsGreyPagesAtHalfBrightness) {
    std::string path = TempPath("grey.tif");
    // The values 127 and 128 sit on either side of the threshold: 127 becomes black and 128 white.
    WriteTiff(path, 4, 1, 8, PHOTOMETRIC_MINISBLACK, {0, 127, 128, 255});
    Bitmap page = LoadPage(path);
    // Removed before the checks, because a failing ASSERT would leave the test early and the file
    // behind.
    std::remove(path.c_str());
    ASSERT_EQ(page.Width(), 4);
    EXPECT_TRUE(page.Get(0, 0));
    EXPECT_TRUE(page.Get(1, 0));
    EXPECT_FALSE(page.Get(2, 0));
    EXPECT_FALSE(page.Get(3, 0));
}

TEST(PageFileTest, LoadsPbmFilesAndRefusesOtherFiles) {
    std::string p1 = TempPath("page.pbm"), junk = TempPath("junk.tif"), text = TempPath("notes.txt");
    WriteWholeFile(p1, Bytes("P1\n5 3\n1 0 0 0 1\n0 1 0 1 0\n0 0 1 0 0\n"));
    // Starts with the four bytes of a little-endian TIFF header, so the signature looks right and
    // only what follows is junk. The length 37 is given because the text contains a zero byte.
    WriteWholeFile(junk, Bytes(std::string("II*\0garbage that is no TIFF directory", 37)));
    WriteWholeFile(text, Bytes("just some text"));
    EXPECT_TRUE(LoadPage(p1) == Expected());
    EXPECT_THROW(LoadPage(junk), PageError);
    EXPECT_THROW(LoadPage(text), PageError);
    EXPECT_THROW(LoadPage(TempPath("missing.pbm")), PageError);
    for (const auto& p : {p1, junk, text}) std::remove(p.c_str());
}

TEST(PageFileTest, PbmWriterAndReaderAgree) {
    // A width of 77 leaves 5 pixels in the last byte of a row, so the round trip also covers
    // padding.
    Bitmap page = test::PatternPage(77, 13, 9);
    EXPECT_TRUE(ReadPbm(EncodePbm(page), "round trip") == page);
}

TEST(PageFileTest, PngShowsBlackPixelsAsBlack) {
    std::string path = TempPath("page.png");
    Bitmap page = Expected();
    WritePng(page, path);
    png_image image{};
    // libpng checks the version, so it must be set before the read begins. The rest of the
    // structure has to start as zero.
    image.version = PNG_IMAGE_VERSION;
    ASSERT_NE(png_image_begin_read_from_file(&image, path.c_str()), 0);
    // The format is chosen between the two read calls and before the buffer is sized, because
    // PNG_IMAGE_SIZE depends on it. One grey byte per pixel makes 5 x 3 = 15 bytes here.
    image.format = PNG_FORMAT_GRAY;
    std::vector<std::uint8_t> grey(PNG_IMAGE_SIZE(image));
    // A row stride of 0 asks for rows without gaps, which the index y * 5 + x below relies on.
    ASSERT_NE(png_image_finish_read(&image, nullptr, grey.data(), 0, nullptr), 0);
    std::remove(path.c_str());
    ASSERT_EQ(image.width, 5u);
    ASSERT_EQ(image.height, 3u);
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 5; ++x) {
            EXPECT_EQ(grey[static_cast<std::size_t>(y * 5 + x)], page.Get(x, y) ? 0 : 255) << x << "," << y;
        }
    }
}

}  // namespace
}  // namespace qm::emulator
