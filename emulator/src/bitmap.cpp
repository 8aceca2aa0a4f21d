/*
 * Keeps a page as a packed one-bit raster, the leftmost pixel in the top bit and a set bit for
 * black, and moves it between files and memory. LoadPage reads the whole file, looks at its first
 * bytes and hands it to ReadPbm or ReadTiff; both check the page size before they create the
 * Bitmap and return it with zero padding bits. CountBlack and EncodePbm work on the raw bytes and
 * rely on those zeros, so code that writes through Row has to call ClearPadding afterwards. Input
 * that cannot be used ends in a PageError that starts with the file's name.
 */
#include "emulator/bitmap.h"

#include <png.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>

#include "memory_tiff.h"

namespace qm::emulator {

namespace {

// Pages are refused above this many raster bytes (a 600 dpi A3 page needs 9 MB).
constexpr std::size_t kMaxRasterBytes = 64u << 20;

// Takes 64-bit sides so that the unsigned sizes of a TIFF and the numbers of a PBM header arrive
// unchanged; the callers narrow them to int only after this check.
void CheckSides(std::int64_t width, std::int64_t height, const std::string& name) {
    if (width < 1 || height < 1 || width > Bitmap::kMaxSide || height > Bitmap::kMaxSide) {
        throw PageError(name + ": page size " + std::to_string(width) + " x " +
                        std::to_string(height) + " is outside 1..65535 pixels");
    }
    // Rows are counted in whole bytes. At width 65535 a row has 8192 bytes, so 8192 rows just
    // reach the 64 MiB limit and pass, while 8193 are refused.
    if (static_cast<std::size_t>((width + 7) / 8) * static_cast<std::size_t>(height) >
        kMaxRasterBytes) {
        throw PageError(name + ": page of " + std::to_string(width) + " x " +
                        std::to_string(height) + " pixels is too large");
    }
}

// Mask of the pixels in use in a row's last byte. Width 10 uses two bits there and gives 0xC0; a
// multiple of 8 has no padding and gives 0xFF.
std::uint8_t PaddingMask(int width) {
    int used = width % 8;
    return used == 0 ? 0xFF : static_cast<std::uint8_t>(0xFF << (8 - used));
}

// Reads the PNM header fields: skips white space and comments.
class PnmScanner {
public:
    // Both arguments are kept as references, so the bytes and the name have to outlive the
    // scanner.
    PnmScanner(const std::vector<std::uint8_t>& bytes, const std::string& name)
        : bytes_(bytes), name_(name) {}

    void SkipSpace() {
        while (pos_ < bytes_.size()) {
            unsigned char c = bytes_[pos_];
            // A comment ends in front of its line break, which the next pass then skips as white
            // space. A comment without a line break runs to the end of the data.
            if (c == '#') {
                while (pos_ < bytes_.size() && bytes_[pos_] != '\n' && bytes_[pos_] != '\r') ++pos_;
            } else if (std::isspace(c)) {
                ++pos_;
            } else {
                return;
            }
        }
    }

    // Stops at the first character behind the digits and leaves it unread; the P4 branch of
    // ReadPbm needs to see that byte. A sign is not a digit, so negative numbers are refused here.
    std::int64_t Number(const char* what) {
        SkipSpace();
        if (pos_ >= bytes_.size() || !std::isdigit(bytes_[pos_])) {
            throw PageError(name_ + ": PBM header: " + what + " missing or not a number");
        }
        std::int64_t value = 0;
        while (pos_ < bytes_.size() && std::isdigit(bytes_[pos_])) {
            value = value * 10 + (bytes_[pos_] - '0');
            // Tested after each digit, so the value stays below 10,000,010 and cannot overflow
            // however long the run of digits is.
            if (value > 1000000) throw PageError(name_ + ": PBM header: " + what + " too large");
            ++pos_;
        }
        return value;
    }

    std::size_t pos_ = 0;

private:
    const std::vector<std::uint8_t>& bytes_;
    const std::string& name_;
};

}  // namespace

// New pages are all white. Rows are padded to whole bytes and no further: width 10 gives a stride
// of 2, width 1728 gives 216.
Bitmap::Bitmap(int width, int height) {
    CheckSides(width, height, "bitmap");
    width_ = width;
    height_ = height;
    stride_ = static_cast<std::size_t>((width + 7) / 8);
    bits_.assign(stride_ * static_cast<std::size_t>(height), 0);
}

bool Bitmap::Get(int x, int y) const {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return false;
    // Pixel 10 is in byte 1, shifted down by 7 - 2 = 5. Coordinates outside the page read as
    // white.
    return (Row(y)[x / 8] >> (7 - x % 8)) & 1;
}

void Bitmap::Set(int x, int y, bool black) {
    // Drawing outside the page is ignored, so callers may let shapes run over the edge. This also
    // keeps Set from ever touching the padding bits.
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
    std::uint8_t bit = static_cast<std::uint8_t>(0x80 >> (x % 8));
    if (black) Row(y)[x / 8] |= bit;
    else Row(y)[x / 8] &= static_cast<std::uint8_t>(~bit);
}

void Bitmap::FillRect(int x, int y, int w, int h, bool black) {
    // The rectangle is clipped first: x = -3 with w = 5 fills columns 0 and 1. A zero or negative
    // width or height leaves the loops nothing to do.
    int x0 = std::max(x, 0), y0 = std::max(y, 0);
    int x1 = std::min(x + w, width_), y1 = std::min(y + h, height_);
    for (int yy = y0; yy < y1; ++yy) {
        for (int xx = x0; xx < x1; ++xx) Set(xx, yy, black);
    }
}

void Bitmap::ClearPadding() {
    std::uint8_t mask = PaddingMask(width_);
    for (int y = 0; y < height_; ++y) Row(y)[stride_ - 1] &= mask;
}

// Counts the bits of whole bytes, so a set padding bit would be counted as a black pixel.
std::size_t Bitmap::CountBlack() const {
    std::size_t n = 0;
    for (std::uint8_t b : bits_) n += static_cast<std::size_t>(std::popcount(b));
    return n;
}

Bitmap ReadPbm(const std::vector<std::uint8_t>& bytes, const std::string& name) {
    if (bytes.size() < 2 || bytes[0] != 'P') throw PageError(name + ": not a PBM file");
    char kind = static_cast<char>(bytes[1]);
    if (kind != '1' && kind != '4') {
        throw PageError(name + ": PNM kind P" + std::string(1, kind) +
                        " is not supported (only bilevel PBM, P1 or P4)");
    }
    PnmScanner scan(bytes, name);
    scan.pos_ = 2;
    std::int64_t width = scan.Number("width");
    std::int64_t height = scan.Number("height");
    // Checked here as well as in the constructor, so that the message carries the file's name
    // instead of "bitmap".
    CheckSides(width, height, name);
    Bitmap page(static_cast<int>(width), static_cast<int>(height));

    if (kind == '4') {
        // Exactly one white-space byte separates the header from the raster.
        if (scan.pos_ >= bytes.size() || !std::isspace(bytes[scan.pos_])) {
            throw PageError(name + ": P4 header not followed by white space");
        }
        // Exactly one byte is skipped, not SkipSpace: the first raster byte may itself be 0x20 or
        // 0x23 and would be taken for a blank or the start of a comment.
        ++scan.pos_;
        std::size_t need = page.Stride() * static_cast<std::size_t>(height);
        std::size_t have = bytes.size() - scan.pos_;
        // Only a short raster is an error; bytes behind the last row are ignored.
        if (have < need) {
            throw PageError(name + ": truncated P4 raster (" + std::to_string(need) +
                            " bytes expected, " + std::to_string(have) + " found)");
        }
        // P4 rows have the same bit order, polarity and byte padding as Bitmap, so the whole
        // raster is copied at once. The file may hold anything in its padding bits, hence the
        // ClearPadding that follows.
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(scan.pos_), need, page.Row(0));
        page.ClearPadding();
        return page;
    }

    for (int y = 0; y < page.Height(); ++y) {
        for (int x = 0; x < page.Width(); ++x) {
            // Blanks between P1 pixels are optional and comments may stand among them. One
            // character is taken per pixel, so "0110" is four pixels.
            scan.SkipSpace();
            if (scan.pos_ >= bytes.size()) {
                throw PageError(name + ": truncated P1 raster at row " + std::to_string(y + 1));
            }
            char c = static_cast<char>(bytes[scan.pos_++]);
            if (c != '0' && c != '1') {
                throw PageError(name + ": bad P1 pixel '" + std::string(1, c) + "' at row " +
                                std::to_string(y + 1));
            }
            if (c == '1') page.Set(x, y);
        }
    }
    return page;
}

// Plain bilevel strips are copied row by row without loss. Everything else (tiles, grey, colour,
// palettes) goes through libtiff's RGBA conversion and is cut to black and white by a threshold.
Bitmap ReadTiff(const std::vector<std::uint8_t>& bytes, const std::string& name) {
    detail::MemoryTiff file(bytes, "r");
    TIFF* tif = file.Get();
    if (tif == nullptr) throw PageError(name + ": not a readable TIFF file: " + file.Errors());
    if (TIFFIsTiled(tif) == 0 && TIFFNumberOfStrips(tif) == 0) {
        throw PageError(name + ": TIFF page has no image data");
    }
    std::uint32_t width = 0, height = 0;
    // These values stand when a tag is missing. A file without a photometric tag is therefore read
    // as white = 0, and a missing width or height stays 0 and is refused by CheckSides.
    std::uint16_t bits = 1, samples = 1, photometric = PHOTOMETRIC_MINISWHITE;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    CheckSides(width, height, name);
    Bitmap page(static_cast<int>(width), static_cast<int>(height));

    bool bilevel = bits == 1 && samples == 1 && !TIFFIsTiled(tif) &&
                   (photometric == PHOTOMETRIC_MINISWHITE || photometric == PHOTOMETRIC_MINISBLACK);
    if (bilevel) {
        tmsize_t lineSize = TIFFScanlineSize(tif);
        // The copy below takes Stride() bytes from each line, so a shorter scanline would be read
        // past its end. A longer one just has its tail ignored.
        if (lineSize < static_cast<tmsize_t>(page.Stride())) {
            throw PageError(name + ": TIFF scanline shorter than the page width");
        }
        std::vector<std::uint8_t> line(static_cast<std::size_t>(lineSize));
        for (std::uint32_t y = 0; y < height; ++y) {
            if (TIFFReadScanline(tif, line.data(), y, 0) < 0) {
                throw PageError(name + ": cannot read TIFF row " + std::to_string(y + 1) + ": " +
                                file.Errors());
            }
            std::uint8_t* row = page.Row(static_cast<int>(y));
            for (std::size_t i = 0; i < page.Stride(); ++i) {
                // With PHOTOMETRIC_MINISBLACK a 0 bit is black, so the bytes are inverted. That
                // also turns zero padding into ones, which ClearPadding removes after the loop.
                row[i] = photometric == PHOTOMETRIC_MINISWHITE ? line[i]
                                                                : static_cast<std::uint8_t>(~line[i]);
            }
        }
        page.ClearPadding();
        return page;
    }

    // Four bytes per pixel: a 1728 x 2200 page needs about 15 MB here. The width is widened first
    // so that the product is not computed in 32 bits.
    std::vector<std::uint32_t> rgba(static_cast<std::size_t>(width) * height);
    // ORIENTATION_TOPLEFT makes row 0 the top row; libtiff's plain RGBA call puts the bottom row
    // first and would turn the page upside down.
    if (TIFFReadRGBAImageOriented(tif, width, height, rgba.data(), ORIENTATION_TOPLEFT, 0) == 0) {
        throw PageError(name + ": cannot read TIFF image: " + file.Errors());
    }
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint32_t p = rgba[static_cast<std::size_t>(y) * width + x];
            // Luma (ITU-R BT.601 weights, in thousandths); transparent counts as paper.
            std::uint32_t luma = (299 * TIFFGetR(p) + 587 * TIFFGetG(p) + 114 * TIFFGetB(p)) / 1000;
            // Pure red has luma 76 and becomes black, pure green has 149 and stays white. Pixels
            // less than half opaque stay white whatever their colour.
            if (TIFFGetA(p) >= 128 && luma < 128) page.Set(static_cast<int>(x), static_cast<int>(y));
        }
    }
    return page;
}

// The type is taken from the content, not from the file's extension. "II" and "MM" are the byte
// order marks of a TIFF; whether the rest is valid is left to libtiff.
Bitmap LoadPage(const std::string& path) {
    std::vector<std::uint8_t> bytes = ReadWholeFile(path);
    if (bytes.size() >= 2 && bytes[0] == 'P') return ReadPbm(bytes, path);
    if (bytes.size() >= 4 && ((bytes[0] == 'I' && bytes[1] == 'I') || (bytes[0] == 'M' && bytes[1] == 'M'))) {
        return ReadTiff(bytes, path);
    }
    throw PageError(path + ": not a PBM or TIFF file");
}

// The raster in memory already is a P4 raster, so only the header is added. A 10 x 3 page gives 8
// header bytes and 6 raster bytes, and ReadPbm turns them back into the same page.
std::vector<std::uint8_t> EncodePbm(const Bitmap& page) {
    std::string header = "P4\n" + std::to_string(page.Width()) + " " + std::to_string(page.Height()) + "\n";
    std::vector<std::uint8_t> out(header.begin(), header.end());
    out.insert(out.end(), page.Bits().begin(), page.Bits().end());
    return out;
}

std::vector<std::uint8_t> ReadWholeFile(const std::string& path, std::size_t maxBytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw PageError(path + ": cannot open");
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    if (size < 0) throw PageError(path + ": cannot read");
    // Checked before the buffer is allocated, so that a huge file costs no memory.
    if (static_cast<std::uint64_t>(size) > maxBytes) throw PageError(path + ": file too large");
    in.seekg(0, std::ios::beg);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    // An empty file gives an empty vector. A file that shrinks after its size was taken makes the
    // read come up short and is reported.
    if (size > 0 && !in.read(reinterpret_cast<char*>(bytes.data()), size)) {
        throw PageError(path + ": cannot read");
    }
    return bytes;
}

void WriteWholeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, and a full disk may show only then. The stream keeps its error
    // state, so the single test behind it covers open, write and close. A failed write can leave a
    // partial file.
    out.close();
    if (!out) throw PageError(path + ": cannot write");
}

void WritePng(const Bitmap& page, const std::string& path) {
    if (page.Empty()) throw PageError(path + ": empty page");
    // The smart pointer closes the file on the throwing paths too.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
    if (!file) throw PageError(path + ": cannot create");
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(page.Width());
    image.height = static_cast<png_uint_32>(page.Height());
    image.format = PNG_FORMAT_GRAY;
    std::vector<std::uint8_t> grey(static_cast<std::size_t>(page.Width()) * page.Height());
    for (int y = 0; y < page.Height(); ++y) {
        for (int x = 0; x < page.Width(); ++x) {
            grey[static_cast<std::size_t>(y) * page.Width() + x] = page.Get(x, y) ? 0 : 255;
        }
    }
    // A row stride of 0 tells libpng that the rows follow each other without gaps, as they do in
    // the grey buffer.
    if (png_image_write_to_stdio(&image, file.get(), 0, grey.data(), 0, nullptr) == 0) {
        throw PageError(path + ": PNG write failed: " + image.message);
    }
    // Flushed by hand because the deleter drops the result of fclose, and a late write error would
    // go unnoticed.
    if (std::fflush(file.get()) != 0) throw PageError(path + ": cannot write");
}

}  // namespace qm::emulator
