/*
 * Turns the bytes of a BMP into a page with tightly packed rows. The header is checked before any
 * pixel is touched, then a page width is settled, and the rows are joined without their padding
 * into one bit stream from which lines of that width are cut. The result is built in a local page
 * and moved to the caller only on success, so a refusal leaves the caller's page as it was.
 */
#include "page_image.h"

#include <cstring>

namespace qmtool {

namespace {

std::uint32_t Get32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint16_t Get16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

constexpr std::size_t kHeaderBytes = 54;
// The BMP writer's pixels per metre for 200, 300, 400 and 600 dpi.
constexpr std::uint32_t kPixelsPerMetre[] = {7874, 11811, 15748, 23622};
// Largest page the tool takes (16-bit sides, as the page information carries them).
constexpr std::uint32_t kMaxSide = 65535;

}  // namespace

int ResolutionDpi(int code) {
    static constexpr int kDpi[] = {200, 300, 400, 600};
    return code >= 0 && code <= 3 ? kDpi[code] : 0;
}

bool PageFromBmp(const std::vector<std::uint8_t>& bmp, int pageWidth, BmpPage* out, std::string* problem) {
    if (bmp.size() < kHeaderBytes || bmp[0] != 'B' || bmp[1] != 'M') {
        *problem = "not a BMP file";
        return false;
    }
    const std::uint32_t offset = Get32(bmp, 10);
    const std::uint32_t infoSize = Get32(bmp, 14);
    const std::uint32_t paddedWidth = Get32(bmp, 18);
    const auto height = static_cast<std::int32_t>(Get32(bmp, 22));
    if (infoSize < 40 || Get16(bmp, 26) != 1 || Get16(bmp, 28) != 1 || Get32(bmp, 30) != 0) {
        *problem = "not an uncompressed 1-bit BMP";
        return false;
    }
    // The file size bounds the offset so that the subtraction giving the row count cannot wrap.
    // The padded width may pass the largest side by 31, the most that rounding up to 32 bits can
    // add.
    if (paddedWidth == 0 || paddedWidth % 32 != 0 || paddedWidth > kMaxSide + 31 || height <= 0 ||
        static_cast<std::uint32_t>(height) > kMaxSide || offset < kHeaderBytes || offset > bmp.size()) {
        *problem = "BMP header out of range";
        return false;
    }
    const std::size_t stride = paddedWidth / 8;
    BmpPage page;
    PageImage& image = page.image;
    // The known width is taken only if its rows, rounded up to 32 bits, have the file's stride:
    // 1732 pixels give 1763 / 32 * 4 = 220 bytes, which matches a padded width of 1760.
    if (pageWidth > 0 && static_cast<std::uint32_t>(pageWidth + 31) / 32 * 4 == stride) {
        image.width = pageWidth;
    } else {
        image.width = static_cast<int>(paddedWidth);
        page.widthGuessed = true;
    }
    image.height = height;
    image.resolution = -1;
    const std::uint32_t ppm = Get32(bmp, 38);
    for (int code = 0; code < 4; ++code)
        if (kPixelsPerMetre[code] == ppm) image.resolution = code;

    // The library writes each row as the next (width + 7) / 8 bytes of the
    // page's continuous bit stream, then zero bytes up to the stride.
    const std::size_t rowBytes = image.Stride();
    // The division drops an incomplete last row.
    const std::size_t rowsInFile = (bmp.size() - offset) / stride;
    std::vector<std::uint8_t> stream;
    stream.reserve(rowsInFile * rowBytes);
    for (std::size_t r = 0; r < rowsInFile; ++r) {
        const std::uint8_t* row = bmp.data() + offset + r * stride;
        stream.insert(stream.end(), row, row + rowBytes);
    }
    const std::size_t width = static_cast<std::size_t>(image.width);
    const std::size_t wholeLines = stream.size() * 8 / width;
    // The cap is needed because unused bits at row ends can add up to extra lines: a 1732-pixel
    // row brings 217 bytes, or 1736 bits.
    const std::size_t lines = wholeLines < static_cast<std::size_t>(height) ? wholeLines : static_cast<std::size_t>(height);
    page.missingRows = height - static_cast<int>(lines);
    // Zero bits are white, so lines that never came and the padding bits need no further work.
    image.bits.assign(rowBytes * static_cast<std::size_t>(height), 0);
    if (width % 8 == 0) {
        std::memcpy(image.bits.data(), stream.data(), lines * rowBytes);
    } else {
        for (std::size_t y = 0; y < lines; ++y) {
            std::uint8_t* row = image.bits.data() + y * rowBytes;
            for (std::size_t x = 0; x < width; ++x) {
                const std::size_t bit = y * width + x;
                if ((stream[bit / 8] >> (7 - bit % 8)) & 1) row[x / 8] |= static_cast<std::uint8_t>(0x80u >> (x % 8));
            }
        }
    }
    *out = std::move(page);
    return true;
}

}  // namespace qmtool
