/*
 * Reads the rows of a page out of an uncompressed 1-bit BMP. Open() checks the header and settles
 * width and height, and must succeed before NextRow() is called. The pixel data is then treated as
 * one run of bits: Refill() appends the bytes of a BMP row, and NextRow() cuts off the next
 * `width` bits, wherever they start. PageFromBmp() drives the same reader over a file held in
 * memory.
 */
#include "host/page_image.h"

#include <algorithm>
#include <cstring>
#include <sstream>

namespace qm::host {

namespace {

// Built byte by byte, so neither the host's byte order nor alignment matters. The casts come
// before the shifts because a byte promoted to int could be shifted into the sign bit.
std::uint32_t Get32(const std::uint8_t* b) {
    return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
           static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}
std::uint16_t Get16(const std::uint8_t* b) { return static_cast<std::uint16_t>(b[0] | b[1] << 8); }

constexpr std::size_t kFileHeaderBytes = 14;
constexpr std::size_t kInfoHeaderBytes = 40;
// The BMP writer's pixels per metre for 200, 300, 400 and 600 dpi.
constexpr std::uint32_t kPixelsPerMetre[] = {7874, 11811, 15748, 23622};
// Largest page a host takes (16-bit sides, as the page information carries them).
constexpr std::uint32_t kMaxSide = 65535;

}  // namespace

// Takes the code Open() stores in resolution_: the order matches kPixelsPerMetre, and -1 (no
// match) gives 0.
int ResolutionDpi(int code) {
    static constexpr int kDpi[] = {200, 300, 400, 600};
    return code >= 0 && code <= 3 ? kDpi[code] : 0;
}

// The smallest of the bounds that are known, but at least 1. Width 1728 takes 216 bytes a line, so
// 2200 lines announced and 1100 decoded give 1100 if kMaxPageBytes has room for them; 0 decoded
// gives 1.
int PageLines(int width, int announced, int decoded) {
    std::int64_t lines = announced;
    if (decoded >= 0) lines = std::min<std::int64_t>(lines, decoded);
    if (width > 0) lines = std::min<std::int64_t>(lines, static_cast<std::int64_t>(kMaxPageBytes / ((static_cast<std::uint64_t>(width) + 7) / 8)));
    return static_cast<int>(std::max<std::int64_t>(lines, 1));
}

bool BmpPageReader::OpenFile(const std::string& path, int pageWidth, std::string* problem, int decodedRows) {
    auto file = std::make_unique<std::ifstream>(path, std::ios::binary);
    if (!*file) {
        *problem = "cannot open '" + path + "'";
        return false;
    }
    return Open(std::move(file), pageWidth, problem, decodedRows);
}

bool BmpPageReader::Open(std::unique_ptr<std::istream> in, int pageWidth, std::string* problem, int decodedRows) {
    in_ = std::move(in);
    std::uint8_t header[kFileHeaderBytes + kInfoHeaderBytes];
    if (!in_->read(reinterpret_cast<char*>(header), sizeof header) || header[0] != 'B' || header[1] != 'M') {
        *problem = "not a BMP file";
        return false;
    }
    const std::uint8_t* info = header + kFileHeaderBytes;
    const std::uint32_t offset = Get32(header + 10);
    const std::uint32_t paddedWidth = Get32(info + 4);
    const auto height = static_cast<std::int32_t>(Get32(info + 8));
    if (Get32(info) < kInfoHeaderBytes || Get16(info + 12) != 1 || Get16(info + 14) != 1 || Get32(info + 16) != 0) {
        *problem = "not an uncompressed 1-bit BMP";
        return false;
    }
    // The extra 31 leaves room for padding: a page 65535 wide is stored 65536 wide. A width of 0
    // has to be refused, since the stride is a divisor below.
    if (paddedWidth == 0 || paddedWidth % 32 != 0 || paddedWidth > kMaxSide + 31 || height <= 0 ||
        static_cast<std::uint32_t>(height) > kMaxSide || offset < sizeof header) {
        *problem = "BMP header out of range";
        return false;
    }
    // The pixel rows start at `offset`; count the whole rows the file holds.
    const auto here = in_->tellg();
    in_->seekg(0, std::ios::end);
    const auto end = in_->tellg();
    if (here < 0 || end < 0 || static_cast<std::uint64_t>(end) < offset || !in_->seekg(offset)) {
        *problem = "BMP header out of range";
        return false;
    }
    stride_ = paddedWidth / 8;
    // The count comes from the file's size, not the header's height, and the division drops a row
    // that was cut short.
    bmpRowsLeft_ = (static_cast<std::uint64_t>(end) - offset) / stride_;

    // The given width is believed only if it pads to this stride: 1700 rounds up to 54 words of 32
    // bits, 216 bytes, which fits a BMP 1728 wide. Otherwise the padded width is used and marked
    // as a guess.
    if (pageWidth > 0 && static_cast<std::uint32_t>(pageWidth + 31) / 32 * 4 == stride_) {
        width_ = pageWidth;
        widthGuessed_ = false;
    } else {
        width_ = static_cast<int>(paddedWidth);
        widthGuessed_ = true;
    }
    announcedHeight_ = height;
    height_ = PageLines(width_, height, decodedRows);
    resolution_ = -1;
    const std::uint32_t ppm = Get32(info + 24);
    for (int code = 0; code < 4; ++code)
        if (kPixelsPerMetre[code] == ppm) resolution_ = code;
    missingRows_ = 0;
    rowsGiven_ = 0;
    bmpRow_.assign(stride_, 0);
    stream_.clear();
    bitPos_ = 0;
    return true;
}

bool BmpPageReader::Refill() {
    if (bmpRowsLeft_ == 0 || !in_->read(reinterpret_cast<char*>(bmpRow_.data()), static_cast<std::streamsize>(stride_))) {
        // A short read ends the data for good; later calls do not try the stream again.
        bmpRowsLeft_ = 0;
        return false;
    }
    --bmpRowsLeft_;
    // Drop the bytes already given before appending.
    const std::size_t usedBytes = bitPos_ / 8;
    stream_.erase(stream_.begin(), stream_.begin() + static_cast<std::ptrdiff_t>(usedBytes));
    // Keeps the position on the same bit after the erase: at bit 12 one byte is dropped and the
    // position becomes 4.
    bitPos_ -= usedBytes * 8;
    // The padding at the end of the BMP row is left out. For width 12, two bytes are kept of each
    // row, so three BMP rows hold 48 bits, enough for four page lines.
    stream_.insert(stream_.end(), bmpRow_.begin(), bmpRow_.begin() + static_cast<std::ptrdiff_t>(RowBytes()));
    return true;
}

// Returns false only once Height() rows were given. When the data runs out earlier, the rest come
// as zero rows, counted in missingRows_, and the result is still true.
bool BmpPageReader::NextRow(std::uint8_t* row) {
    if (rowsGiven_ >= height_) return false;
    ++rowsGiven_;
    const std::size_t width = static_cast<std::size_t>(width_);
    const std::size_t rowBytes = RowBytes();
    while (stream_.size() * 8 - bitPos_ < width) {
        if (!Refill()) {
            std::memset(row, 0, rowBytes);
            ++missingRows_;
            return true;
        }
    }
    if (bitPos_ % 8 == 0) {
        std::memcpy(row, stream_.data() + bitPos_ / 8, rowBytes);
        // Clears the bits after the line's end, which belong to the next line: for width 12 the
        // mask is 0xF0.
        if (width % 8 != 0) row[rowBytes - 1] &= static_cast<std::uint8_t>(0xFF00u >> (width % 8));
    } else {
        // Shift the line's bits up to the row's start.
        const unsigned shift = bitPos_ % 8;
        const std::uint8_t* src = stream_.data() + bitPos_ / 8;
        const std::size_t available = stream_.size() - bitPos_ / 8;
        for (std::size_t i = 0; i < rowBytes; ++i) {
            const unsigned high = src[i];
            // The line may end in the last byte of the stream; there is then no following byte to
            // borrow from, and the bits missing are masked off below.
            const unsigned low = i + 1 < available ? src[i + 1] : 0;
            row[i] = static_cast<std::uint8_t>((high << shift | low >> (8 - shift)) & 0xFF);
        }
        if (width % 8 != 0) row[rowBytes - 1] &= static_cast<std::uint8_t>(0xFF00u >> (width % 8));
    }
    bitPos_ += width;
    return true;
}

bool PageFromBmp(const std::vector<std::uint8_t>& bmp, int pageWidth, BmpPage* out, std::string* problem,
                 int decodedRows) {
    BmpPageReader reader;
    auto in = std::make_unique<std::istringstream>(std::string(bmp.begin(), bmp.end()));
    if (!reader.Open(std::move(in), pageWidth, problem, decodedRows)) return false;
    BmpPage page;
    PageImage& image = page.image;
    image.width = reader.Width();
    image.height = reader.Height();
    image.resolution = reader.Resolution();
    image.bits.assign(reader.RowBytes() * static_cast<std::size_t>(image.height), 0);
    // The result can be ignored, as exactly Height() rows are asked for. MissingRows() is complete
    // only after this loop.
    for (int y = 0; y < image.height; ++y) reader.NextRow(image.bits.data() + static_cast<std::size_t>(y) * reader.RowBytes());
    page.widthGuessed = reader.WidthGuessed();
    page.missingRows = reader.MissingRows();
    *out = std::move(page);
    return true;
}

}  // namespace qm::host
