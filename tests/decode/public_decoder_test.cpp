// The decoder of quelmorn/decoder.h from coded bytes in memory: both ways of
// reading codes, into a vector and into the caller's buffer, under the page
// record's limits.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "decode_test_util.h"
#include "quelmorn/decoder.h"

namespace {

using qm::decoder::CodeReading;
using qm::decoder::Outcome;
using qmtest::Bytes;
using qmtest::Page;
using qmtest::TiffCoding;

// The coding is held twice, as the encoder's TiffCoding for libtiff and as the number the page
// record carries; both must name the same coding, or the decoder is given data of another kind.
struct Case {
    const char* name;
    Page page;
    TiffCoding tiff;
    int coding;
};

// Crosses three pages with three codings into nine cases. Two pages are 1728 pixels wide, a whole
// 216 bytes a row; the halftone page has 203 x 30 = 6090 pixels, which fill 761 bytes and two bits
// of another, so the padded last byte is tested too.
std::vector<Case> Cases() {
    const Page pages[] = {qmtest::MakeTextPage(1728, 40, 3), qmtest::MakeLineArtPage(1728, 40),
                          qmtest::MakeHalftonePage(203, 30)};
    const char* names[] = {"text", "line-art", "halftone"};
    const std::pair<TiffCoding, int> codings[] = {{TiffCoding::kMH, qm::decoder::kCodingMH},
                                                  {TiffCoding::kMRK4, qm::decoder::kCodingMR},
                                                  {TiffCoding::kMMR, qm::decoder::kCodingMMR}};
    std::vector<Case> cases;
    for (int i = 0; i < 3; ++i)
        for (const auto& [tiff, coding] : codings) cases.push_back({names[i], pages[i], tiff, coding});
    return cases;
}

// The height is passed apart from the page, so that a test can announce fewer rows than the coded
// data holds.
qm::decoder::PageRecord Record(const Case& c, int height) {
    qm::decoder::PageRecord record;
    record.coding = c.coding;
    record.width = c.page.width;
    record.height = height;
    return record;
}

class PublicDecoderTest : public ::testing::Test {
protected:
    qmtest::TempDir dir_;
};

TEST_F(PublicDecoderTest, BothCodeReadingsDecodeThePageIntoAVectorAndABuffer) {
    for (const Case& c : Cases()) {
        const std::string what = std::string(c.name) + " coding " + std::to_string(c.coding);
        const Bytes coded = qmtest::EncodeWithLibtiff(dir_, c.page, c.tiff, false);
        const Bytes expected = qmtest::PackContinuous(c.page);
        const qm::decoder::PageRecord record = Record(c, c.page.height);
        for (CodeReading reading : {CodeReading::kTables, CodeReading::kBitByBit}) {
            std::vector<std::uint8_t> out(3, 0xEE);  // emptied first
            EXPECT_EQ(qm::decoder::DecodeBytes(record, coded.data(), coded.size(), &out, reading), Outcome::kEndOfPage)
                << what;
            EXPECT_EQ(out, expected) << what;

            // Eight bytes more than the page needs, so the capacity cannot end the decode and the
            // count returned must be the page's size, not the buffer's.
            std::vector<std::uint8_t> buffer(expected.size() + 8, 0xEE);
            // No page here is 99 bytes long, so a call that leaves the count unset fails the size
            // check below.
            std::size_t written = 99;
            EXPECT_EQ(qm::decoder::DecodeBytesToBuffer(record, coded.data(), coded.size(), buffer.data(),
                                                       buffer.size(), &written, reading),
                      Outcome::kEndOfPage)
                << what;
            ASSERT_EQ(written, expected.size()) << what;
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin())) << what;
        }
    }
}

TEST_F(PublicDecoderTest, ABufferTooSmallAndARecordTooShortStopTheDecode) {
    for (const Case& c : Cases()) {
        const std::string what = std::string(c.name) + " coding " + std::to_string(c.coding);
        const Bytes coded = qmtest::EncodeWithLibtiff(dir_, c.page, c.tiff, false);
        const Bytes expected = qmtest::PackContinuous(c.page);
        for (CodeReading reading : {CodeReading::kTables, CodeReading::kBitByBit}) {
            // One byte short: a write failure, never a write past the end.
            std::vector<std::uint8_t> buffer(expected.size(), 0xEE);
            std::size_t written = 0;
            // The decoder is told of one byte less than the vector has. That last byte is still
            // valid memory and keeps its 0xEE only if the decoder respects the capacity it was
            // given.
            EXPECT_EQ(qm::decoder::DecodeBytesToBuffer(Record(c, c.page.height), coded.data(), coded.size(),
                                                       buffer.data(), buffer.size() - 1, &written, reading),
                      Outcome::kWriteFailed)
                << what;
            EXPECT_LT(written, expected.size()) << what;
            EXPECT_EQ(buffer.back(), 0xEE) << what;
            // A record announcing fewer rows than the data holds: invalid data,
            // with no more than the announced rows decoded.
            const int rows = c.page.height / 2;
            // The buffer now has room for the whole page, so the announced rows are the limit that
            // is met first.
            EXPECT_EQ(qm::decoder::DecodeBytesToBuffer(Record(c, rows), coded.data(), coded.size(), buffer.data(),
                                                       buffer.size(), &written, reading),
                      Outcome::kInvalidData)
                << what;
            // Allows for the padding of one partly filled byte. The halftone page at 15 rows has
            // 3045 pixels, so the bound is 3052 bits: 381 bytes (3048 bits) pass and 382 (3056
            // bits) do not.
            EXPECT_LE(written * 8, static_cast<std::size_t>(rows) * c.page.width + 7) << what;
        }
    }
}

}  // namespace
