#include "image_writers.h"

#include <png.h>
#include <tiffio.h>

#include <cstdio>
#include <filesystem>


namespace qmtool {

std::vector<std::uint8_t> EncodePbm(const PageImage& page) {
    const std::string header = "P4\n" + std::to_string(page.width) + " " + std::to_string(page.height) + "\n";
    std::vector<std::uint8_t> out(header.begin(), header.end());
    out.insert(out.end(), page.bits.begin(), page.bits.end());
    return out;
}

bool WriteOutputFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    if (std::fclose(file) != 0) ok = false;
    return ok;
}

bool WritePbmFile(const PageImage& page, const std::string& path, std::string* problem) {
    if (WriteOutputFile(path, EncodePbm(page))) return true;
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    *problem = "cannot write '" + path + "'";
    return false;
}

namespace {

struct PngWrite {
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::FILE* file = nullptr;
    ~PngWrite() {
        if (png != nullptr) png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
        if (file != nullptr) std::fclose(file);
    }
};

// libpng reports errors by longjmp; nothing with a destructor lives between
// setjmp and the calls that may jump.
bool PngBody(PngWrite& w, const PageImage& page, const std::vector<std::uint8_t>& inverted) {
    if (setjmp(png_jmpbuf(w.png))) return false;
    png_init_io(w.png, w.file);
    png_set_IHDR(w.png, w.info, static_cast<png_uint_32>(page.width), static_cast<png_uint_32>(page.height), 1,
                 PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (const int dpi = ResolutionDpi(page.resolution); dpi > 0) {
        const auto ppm = static_cast<png_uint_32>(dpi / 0.0254 + 0.5);
        png_set_pHYs(w.png, w.info, ppm, ppm, PNG_RESOLUTION_METER);
    }
    png_write_info(w.png, w.info);
    const std::size_t stride = page.Stride();
    for (int y = 0; y < page.height; ++y) {
        png_write_row(w.png, const_cast<png_bytep>(inverted.data() + static_cast<std::size_t>(y) * stride));
    }
    png_write_end(w.png, w.info);
    return true;
}

}  // namespace

bool WritePngFile(const PageImage& page, const std::string& path, std::string* problem) {
    // In a 1-bit grey PNG 0 is black: the page's bits are inverted (padding too,
    // which PNG ignores).
    std::vector<std::uint8_t> inverted(page.bits.size());
    for (std::size_t i = 0; i < inverted.size(); ++i) inverted[i] = static_cast<std::uint8_t>(~page.bits[i]);
    bool ok = false;
    {
        PngWrite w;
        w.file = std::fopen(path.c_str(), "wb");
        if (w.file != nullptr) {
            w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
            if (w.png != nullptr) w.info = png_create_info_struct(w.png);
            ok = w.info != nullptr && PngBody(w, page, inverted);
            if (ok) {
                ok = std::fflush(w.file) == 0 && std::ferror(w.file) == 0;
            }
        }
    }
    if (!ok) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        *problem = "cannot write '" + path + "'";
    }
    return ok;
}

TiffDocument::TiffDocument() = default;

TiffDocument::~TiffDocument() {
    std::string ignored;
    Close(&ignored);
}

bool TiffDocument::Open(const std::string& path, std::string* problem) {
    TIFFSetWarningHandler(nullptr);
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    if (tiff == nullptr) {
        *problem = "cannot create '" + path + "'";
        return false;
    }
    tiff_ = tiff;
    path_ = path;
    pages_ = 0;
    return true;
}

bool TiffDocument::AddPage(const PageImage& page, std::string* problem) {
    auto* tiff = static_cast<TIFF*>(tiff_);
    bool ok = tiff != nullptr;
    if (ok) {
        TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
        TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(page.width));
        TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(page.height));
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1);
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
        TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
        TIFFSetField(tiff, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
        TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(page.height));
        TIFFSetField(tiff, TIFFTAG_PAGENUMBER, static_cast<std::uint16_t>(pages_), static_cast<std::uint16_t>(0));
        if (const int dpi = ResolutionDpi(page.resolution); dpi > 0) {
            TIFFSetField(tiff, TIFFTAG_XRESOLUTION, static_cast<float>(dpi));
            TIFFSetField(tiff, TIFFTAG_YRESOLUTION, static_cast<float>(dpi));
            TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
        }
        const tmsize_t size = static_cast<tmsize_t>(page.bits.size());
        std::vector<std::uint8_t> copy(page.bits);  // the coder may scribble on its input
        ok = TIFFWriteEncodedStrip(tiff, 0, copy.data(), size) == size && TIFFWriteDirectory(tiff) == 1;
    }
    if (!ok) {
        *problem = "cannot add a page to '" + path_ + "'";
        return false;
    }
    ++pages_;
    return true;
}

bool TiffDocument::Close(std::string* problem) {
    auto* tiff = static_cast<TIFF*>(tiff_);
    if (tiff == nullptr) return true;
    const bool flushed = pages_ == 0 || TIFFFlush(tiff) == 1;
    TIFFClose(tiff);
    tiff_ = nullptr;
    if (pages_ == 0 || !flushed) {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    if (!flushed) *problem = "cannot finish '" + path_ + "'";
    return flushed;
}

}  // namespace qmtool
