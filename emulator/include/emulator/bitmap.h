// A one-bit page bitmap as the emulated scanner holds it, and the readers that
// load pages from image files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace qm::emulator {

// A page that cannot be read or held: the message names the file and the fault.
class PageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Rows top first; 8 pixels per byte, leftmost pixel in the most significant bit;
// 1 is a black pixel. The padding bits at the end of each row are always 0.
class Bitmap {
public:
    // Largest side the device can announce (page information words are 16 bits).
    static constexpr int kMaxSide = 65535;

    Bitmap() = default;
    // A white page; throws PageError when a side is outside 1..kMaxSide.
    Bitmap(int width, int height);

    int Width() const { return width_; }
    int Height() const { return height_; }
    std::size_t Stride() const { return stride_; }
    bool Empty() const { return width_ == 0; }

    bool Get(int x, int y) const;
    // Out-of-page coordinates are ignored.
    void Set(int x, int y, bool black = true);
    // Fills the part of the rectangle that lies on the page.
    void FillRect(int x, int y, int w, int h, bool black = true);

    std::uint8_t* Row(int y) { return bits_.data() + static_cast<std::size_t>(y) * stride_; }
    const std::uint8_t* Row(int y) const {
        return bits_.data() + static_cast<std::size_t>(y) * stride_;
    }
    const std::vector<std::uint8_t>& Bits() const { return bits_; }
    // Clears the padding bits of every row (after rows were copied in whole).
    void ClearPadding();
    std::size_t CountBlack() const;

    bool operator==(const Bitmap& other) const = default;

private:
    int width_ = 0;
    int height_ = 0;
    std::size_t stride_ = 0;
    std::vector<std::uint8_t> bits_;
};

// Decoders of page files. `name` only labels the error messages.
// PBM: plain (P1) and raw (P4), with comments; other PNM kinds are refused.
Bitmap ReadPbm(const std::vector<std::uint8_t>& bytes, const std::string& name);
// TIFF: bilevel pages bit for bit (black where the photometric says so);
// grey and colour pages thresholded at half brightness. First page only.
Bitmap ReadTiff(const std::vector<std::uint8_t>& bytes, const std::string& name);
// Reads a PBM or TIFF file, chosen by its first bytes.
Bitmap LoadPage(const std::string& path);

// P4 encoding of a bitmap.
std::vector<std::uint8_t> EncodePbm(const Bitmap& page);

// Reads a whole file; throws PageError when it cannot be read or exceeds
// `maxBytes`.
std::vector<std::uint8_t> ReadWholeFile(const std::string& path,
                                        std::size_t maxBytes = 256u << 20);
// Writes bytes to a file; throws PageError on failure.
void WriteWholeFile(const std::string& path, const std::vector<std::uint8_t>& bytes);

// Writes the page as an 8-bit greyscale PNG, black on white; throws PageError.
void WritePng(const Bitmap& page, const std::string& path);

}  // namespace qm::emulator
