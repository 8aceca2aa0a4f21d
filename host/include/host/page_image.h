// A delivered page as a host holds it, and its recovery from the library's
// BMP file, whole or one row at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <istream>
#include <memory>
#include <string>
#include <vector>

namespace qm::host {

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

// Reads a page out of a BMP as the library writes it: 1 bit per pixel, rows
// padded to 32 bits, the top row first in the file, a 1 bit a black pixel
// (whatever its palette shows), the header's width the padded row width and
// its height the page's lines. The library writes each row as the next
// (width + 7) / 8 bytes of the page's continuous bit stream, so a page whose
// width is not a multiple of 8 has its lines straddle the BMP's rows: the
// reader cuts them out of that stream again. Memory: two BMP rows.
//
// The header's height is what the device announced; a page gives no more
// rows than were decoded (when that is known) and never more than 64 MiB
// of rows, however high the announced page.
class BmpPageReader {
public:
    // `pageWidth` is the page's true width (0: unknown); it is used when it
    // fits the BMP's rows, else the BMP's padded width is kept. False with
    // `problem` set when the bytes are no such BMP. `decodedRows` is the
    // lines the library decoded (-1: not known).
    bool Open(std::unique_ptr<std::istream> in, int pageWidth, std::string* problem, int decodedRows = -1);
    bool OpenFile(const std::string& path, int pageWidth, std::string* problem, int decodedRows = -1);

    int Width() const { return width_; }
    int Height() const { return height_; }
    // The height in the header: the lines the device announced.
    int AnnouncedHeight() const { return announcedHeight_; }
    int Resolution() const { return resolution_; }  // 0..3, -1 unknown
    std::size_t RowBytes() const { return (static_cast<std::size_t>(width_) + 7) / 8; }
    bool WidthGuessed() const { return widthGuessed_; }
    // Rows the file lacks so far (given as white rows).
    int MissingRows() const { return missingRows_; }

    // The next row (RowBytes() bytes, padding bits 0); false after the last.
    bool NextRow(std::uint8_t* row);

private:
    bool Refill();  // appends the next BMP row to the bit stream

    std::unique_ptr<std::istream> in_;
    int width_ = 0;
    int height_ = 0;
    int announcedHeight_ = 0;
    int resolution_ = -1;
    bool widthGuessed_ = false;
    int missingRows_ = 0;
    int rowsGiven_ = 0;
    std::size_t stride_ = 0;
    std::size_t bmpRowsLeft_ = 0;
    std::vector<std::uint8_t> bmpRow_;
    std::vector<std::uint8_t> stream_;  // bits not yet given, from bit `bitPos_`
    std::size_t bitPos_ = 0;
};

struct BmpPage {
    PageImage image;
    bool widthGuessed = false;  // the page width did not fit the BMP: its padded width was kept
    int missingRows = 0;        // rows the BMP lacks (made white)
};

// The most bytes of rows a page gives (the library's bound for a decoded page).
inline constexpr std::uint64_t kMaxPageBytes = 64ull << 20;
// The lines a host takes of a page announcing `announced` lines of `width`
// pixels of which `decoded` were decoded (-1: not known): no more than
// decoded, nor than kMaxPageBytes holds; at least 1.
int PageLines(int width, int announced, int decoded);

// The whole page at once (see BmpPageReader).
bool PageFromBmp(const std::vector<std::uint8_t>& bmp, int pageWidth, BmpPage* out, std::string* problem,
                 int decodedRows = -1);

}  // namespace qm::host
