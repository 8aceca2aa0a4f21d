// A received page as the tool holds it, and its recovery from the library's
// BMP file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qmtool {

// Rows top first, (width + 7) / 8 bytes each, leftmost pixel in the most
// significant bit, 1 a black pixel; the padding bits of each row are 0.
struct PageImage {
    int width = 0;
    int height = 0;
    int resolution = -1;  // 0..3 = 200, 300, 400, 600 dpi; -1 unknown
    std::vector<std::uint8_t> bits;

    std::size_t Stride() const { return (static_cast<std::size_t>(width) + 7) / 8; }
    bool Black(int x, int y) const {
        return (bits[static_cast<std::size_t>(y) * Stride() + static_cast<std::size_t>(x) / 8] >> (7 - x % 8)) & 1;
    }
};

// Dots per inch of a resolution code; 0 for an unknown one.
int ResolutionDpi(int code);

struct BmpPage {
    PageImage image;
    bool widthGuessed = false;  // the page width did not fit the BMP: its padded width was kept
    int missingRows = 0;        // rows the BMP lacks (made white)
};

// Takes the page out of a BMP as the library writes it: 1 bit per pixel,
// rows padded to 32 bits, the top row first in the file, a 1 bit a black
// pixel (whatever its palette shows), the header's width the padded row width
// and its height the page's lines. `pageWidth` is the page's true width
// (0: unknown); it is used when it fits the BMP's rows. The rows are cut from
// the BMP as one bit stream, as the library lays a page out whose width is not
// a multiple of 8. False with `problem` set when the bytes are no such BMP.
bool PageFromBmp(const std::vector<std::uint8_t>& bmp, int pageWidth, BmpPage* out, std::string* problem);

}  // namespace qmtool
