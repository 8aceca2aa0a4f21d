/*
 * Writes PBM itself and passes PNG, TIFF and PDF on to the codecs functions, turning the page's
 * resolution code into dpi on the way. TiffWriter holds the state between pages: Open must succeed
 * before AddPage, and Finish ends the writer. The finished file can then go through
 * ReadCodedPages, whose result WritePdf takes.
 */
#include "image_writers.h"

#include <cerrno>
#include <cstring>

#include "image_codecs.h"

namespace qmtool {

bool ImageRows::NextRow(std::uint8_t* row) {
    if (next_ >= page_.height) return false;
    const std::size_t stride = page_.Stride();
    std::memcpy(row, page_.bits.data() + static_cast<std::size_t>(next_) * stride, stride);
    ++next_;
    return true;
}

bool WritePbmHeader(std::FILE* out, int width, int height) {
    return std::fprintf(out, "P4\n%d %d\n", width, height) >= 0;
}

bool WritePbm(RowSource& page, std::FILE* out) {
    if (!WritePbmHeader(out, page.Width(), page.Height())) return false;
    // Rows go out in blocks of about 256 KiB: one write each, past the
    // stream's own buffer.
    const std::size_t rowBytes = page.RowBytes();
    // For rows of 216 bytes this gives 262144 / 216 = 1213 rows a block. The inner max avoids a
    // division by zero, and the outer one keeps at least one row when a row is larger than a
    // block.
    const std::size_t rowsPerBlock = std::max<std::size_t>(1, (std::size_t{256} << 10) / std::max<std::size_t>(rowBytes, 1));
    std::vector<std::uint8_t> block(rowsPerBlock * rowBytes);
    std::vector<std::uint8_t> row(rowBytes);
    std::size_t filled = 0;
    for (int y = 0; y < page.Height(); ++y) {
        RowOrWhite(page, row);
        std::copy(row.begin(), row.end(), block.begin() + static_cast<std::ptrdiff_t>(filled));
        filled += rowBytes;
        if (filled == block.size() || y + 1 == page.Height()) {
            if (std::fwrite(block.data(), 1, filled, out) != filled) return false;
            filled = 0;
        }
    }
    return std::fflush(out) == 0;
}

bool WritePng(RowSource& page, std::FILE* out) {
    return codecs::WritePng(page, out, std::max(ResolutionDpi(page.Resolution()), 0));
}

TiffWriter::~TiffWriter() {
    if (tiff_ != nullptr) codecs::TiffClose(tiff_);
}

bool TiffWriter::Open(int fd, const std::string& name) {
    void* tiff = codecs::TiffOpen(fd, name.c_str());
    if (tiff == nullptr) return false;
    tiff_ = tiff;
    fd_ = fd;
    name_ = name;
    pages_ = 0;
    return true;
}

bool TiffWriter::AddPage(RowSource& page) {
    if (tiff_ == nullptr) return false;
    // An unknown resolution is passed on as 0. The page counter grows only after success, so it is
    // also the next page's index.
    if (!codecs::TiffAddPage(tiff_, page, pages_, std::max(ResolutionDpi(page.Resolution()), 0)))
        return false;
    ++pages_;
    return true;
}

bool TiffWriter::Finish() {
    if (tiff_ == nullptr) return false;
    void* tiff = tiff_;
    // Cleared first, because TiffFinish closes the handle even when it fails and the destructor
    // must not close it again.
    tiff_ = nullptr;
    return codecs::TiffFinish(tiff, fd_, name_.c_str(), pages_);
}

bool ReadCodedPages(int fd, std::vector<CodedPage>* pages) {
    return codecs::ReadCodedPages(fd, pages);
}

bool WritePdf(const std::string& tiffPath, const std::vector<CodedPage>& pages, std::FILE* out,
              std::string* problem) {
    return codecs::WritePdf(tiffPath, pages, out, problem);
}

}  // namespace qmtool
