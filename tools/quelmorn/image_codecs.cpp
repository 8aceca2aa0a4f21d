// The image writers that need libpng, libtiff and libqpdf.
#include "image_codecs.h"

#include <fcntl.h>
#include <png.h>
#include <tiffio.h>
#include <unistd.h>

#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <cerrno>
#include <cstring>
#include <exception>

namespace qmtool {
namespace codecs {

// Owns the two libpng write structures. It lives in WritePng, outside the function that calls
// setjmp, so its destructor still runs when libpng jumped out of the middle of a write.
struct PngWrite {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~PngWrite() {
        // The info structure is missing when only its creation failed; libpng then gets a null
        // pointer for it and frees the write structure alone.
        if (png != nullptr) png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
    }
};

// libpng reports errors by longjmp; nothing with a destructor lives between
// setjmp and the calls that may jump.
bool PngBody(PngWrite& w, std::FILE* out, RowSource& page, int dpi, std::uint8_t* row, std::size_t rowBytes) {
    // Control comes back here with a non-zero value when a later libpng call in this function
    // fails, so a failed write ends as a plain false. The row buffer's vector stays with the
    // caller for the same reason.
    if (setjmp(png_jmpbuf(w.png))) return false;
    png_init_io(w.png, out);
    png_set_IHDR(w.png, w.info, static_cast<png_uint_32>(page.Width()), static_cast<png_uint_32>(page.Height()), 1,
                 PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (dpi > 0) {
        // pHYs holds whole pixels per metre, and adding 0.5 rounds to the nearest: 200 dpi is
        // 7874.02, stored as 7874; 600 dpi is 23622.05, stored as 23622.
        const auto ppm = static_cast<png_uint_32>(dpi / 0.0254 + 0.5);
        png_set_pHYs(w.png, w.info, ppm, ppm, PNG_RESOLUTION_METER);
    }
    png_write_info(w.png, w.info);
    for (int y = 0; y < page.Height(); ++y) {
        // A source that ends early leaves the rest of the page white: 0 is still white here,
        // before the inversion below.
        if (!page.NextRow(row)) std::memset(row, 0, rowBytes);
        // In a 1-bit grey PNG 0 is black (the padding bits do not count).
        for (std::size_t i = 0; i < rowBytes; ++i) row[i] = static_cast<std::uint8_t>(~row[i]);
        png_write_row(w.png, row);
    }
    png_write_end(w.png, w.info);
    return true;
}


bool WritePng(RowSource& page, std::FILE* out, int dpi) {
    std::vector<std::uint8_t> row(page.RowBytes());
    PngWrite w;
    w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (w.png != nullptr) w.info = png_create_info_struct(w.png);
    // The order matters: w.info is null if either structure could not be made, and PngBody must
    // not run then. The flush pushes out what stdio still buffers, so that a full disk shows as
    // false.
    return w.info != nullptr && PngBody(w, out, page, dpi, row.data(), row.size()) && std::fflush(out) == 0 &&
           std::ferror(out) == 0;
}


void* TiffOpen(int fd, const char* name) {
    // Both handlers are global to libtiff, so they are silenced for the whole process, not just
    // for this file.
    TIFFSetWarningHandler(nullptr);
    TIFFSetErrorHandler(nullptr);  // failures are reported by the caller, with errno
    // TIFFClose closes the descriptor the writer works on, so libtiff gets a duplicate and the
    // caller's fd stays open.
    const int copy = ::dup(fd);
    if (copy < 0) return nullptr;
    TIFF* tiff = TIFFFdOpen(copy, name, "w");
    if (tiff == nullptr) ::close(copy);
    return tiff;
}

void TiffClose(void* tiff) { TIFFClose(static_cast<TIFF*>(tiff)); }

bool TiffAddPage(void* handle, RowSource& page, int index, int dpi) {
    auto* tiff = static_cast<TIFF*>(handle);
    // TIFFWriteDirectory ends a page and clears the fields, so each page sets its tags again
    // before its first row.
    TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(page.Width()));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(page.Height()));
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    // Rows come with 1 as black, which is what MinIsWhite means, so nothing is inverted here,
    // unlike in the PNG.
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(tiff, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // One strip holds the whole page: ReadCodedPages refuses a page with more, and the PDF takes
    // that strip as a single T.6 stream.
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(page.Height()));
    // The total of 0 means not known yet; TiffFinish writes the real one.
    TIFFSetField(tiff, TIFFTAG_PAGENUMBER, static_cast<std::uint16_t>(index), static_cast<std::uint16_t>(0));
    if (dpi > 0) {
        TIFFSetField(tiff, TIFFTAG_XRESOLUTION, static_cast<float>(dpi));
        TIFFSetField(tiff, TIFFTAG_YRESOLUTION, static_cast<float>(dpi));
        TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    }
    std::vector<std::uint8_t> row(page.RowBytes());
    for (int y = 0; y < page.Height(); ++y) {
        RowOrWhite(page, row);  // the coder may scribble on its input: a fresh row each time
        if (TIFFWriteScanline(tiff, row.data(), static_cast<std::uint32_t>(y), 0) != 1) return false;
    }
    return TIFFWriteDirectory(tiff) == 1;
}

bool TiffFinish(void* handle, int fd, const char* name, int pages) {
    auto* tiff = static_cast<TIFF*>(handle);
    // TIFFClose returns nothing, so the explicit flush is what tells whether the last writes
    // worked.
    const bool flushed = TIFFFlush(tiff) == 1;
    TIFFClose(tiff);
    if (!flushed) return false;
    // Now that the number of pages is known, each page's directory is
    // written again with it.
    const int copy = ::dup(fd);
    if (copy < 0) return false;
    ::lseek(copy, 0, SEEK_SET);  // the copy shares the offset the writer left at the end
    tiff = TIFFFdOpen(copy, name, "r+");
    if (tiff == nullptr) {
        ::close(copy);
        return false;
    }
    bool ok = true;
    for (int i = 0; ok && i < pages; ++i) {
        // With three pages the directories get 0 of 3, 1 of 3 and 2 of 3. The first failure ends
        // the loop, and the file is still closed below.
        ok = TIFFSetDirectory(tiff, static_cast<tdir_t>(i)) == 1 &&
             TIFFSetField(tiff, TIFFTAG_PAGENUMBER, static_cast<std::uint16_t>(i),
                          static_cast<std::uint16_t>(pages)) == 1 &&
             TIFFRewriteDirectory(tiff) == 1;
    }
    ok = ok && TIFFFlush(tiff) == 1;
    TIFFClose(tiff);
    return ok;
}

bool ReadCodedPages(int fd, std::vector<CodedPage>* pages) {
    TIFFSetWarningHandler(nullptr);
    TIFFSetErrorHandler(nullptr);
    const int copy = ::dup(fd);
    if (copy < 0) return false;
    ::lseek(copy, 0, SEEK_SET);
    TIFF* tiff = TIFFFdOpen(copy, "pages", "r");
    if (tiff == nullptr) {
        ::close(copy);
        return false;
    }
    pages->clear();
    bool ok = true;
    // Opening for reading has already loaded the first directory, so the body runs once before
    // TIFFReadDirectory asks for the next.
    do {
        CodedPage page;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        float xres = 0;
        std::uint16_t unit = RESUNIT_NONE;
        std::uint64_t* offsets = nullptr;
        std::uint64_t* counts = nullptr;
        // The two arrays belong to libtiff and last only while this directory is current, so their
        // first entries are copied out below.
        ok = TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width) == 1 && TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height) == 1 &&
             TIFFNumberOfStrips(tiff) == 1 && TIFFGetField(tiff, TIFFTAG_STRIPOFFSETS, &offsets) == 1 &&
             TIFFGetField(tiff, TIFFTAG_STRIPBYTECOUNTS, &counts) == 1;
        if (!ok) break;
        // A missing unit tag counts as inches, the TIFF default. With another unit, or no
        // resolution at all, dpi stays 0 for unknown.
        if (TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &xres) == 1 && TIFFGetFieldDefaulted(tiff, TIFFTAG_RESOLUTIONUNIT, &unit) == 1 &&
            unit == RESUNIT_INCH) {
            page.dpi = static_cast<int>(xres + 0.5f);
        }
        page.width = static_cast<int>(width);
        page.height = static_cast<int>(height);
        page.offset = offsets[0];
        page.bytes = counts[0];
        pages->push_back(page);
    } while (TIFFReadDirectory(tiff) == 1);
    TIFFClose(tiff);
    return ok;
}


// Hands one page's T.6 data to qpdf from the file, a block at a time, when
// the writer needs it.
class CodedPageData final : public QPDFObjectHandle::StreamDataProvider {
public:
    CodedPageData(std::string path, const CodedPage& page) : path_(std::move(path)), page_(page) {}
    // Runs while QPDFWriter writes, not when the page is added, so the TIFF must stay at its path
    // until WritePdf returns. Failures leave as exceptions, which WritePdf turns into `problem`.
    void provideStreamData(QPDFObjGen const&, Pipeline* pipeline) override {
        const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) throw std::runtime_error("cannot read '" + path_ + "': " + std::strerror(errno));
        unsigned char buffer[65536];
        std::uint64_t done = 0;
        while (done < page_.bytes) {
            // A page of 150000 bytes goes out as 65536, 65536 and 18928 when no read comes back
            // short.
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, page_.bytes - done));
            const ssize_t got = ::pread(fd, buffer, want, static_cast<off_t>(page_.offset + done));
            if (got < 0 && errno == EINTR) continue;
            // Zero bytes means the file ended before the strip did; without this the loop would
            // never end.
            if (got <= 0) {
                ::close(fd);
                throw std::runtime_error("cannot read '" + path_ + "'");
            }
            pipeline->write(buffer, static_cast<std::size_t>(got));
            done += static_cast<std::uint64_t>(got);
        }
        ::close(fd);
        pipeline->finish();
    }

private:
    std::string path_;
    CodedPage page_;
};

// PDF numbers have no exponent form, so the notation is fixed: 622.08 becomes 622.0800.
std::string Number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.4f", value);
    return text;
}


bool WritePdf(const std::string& tiffPath, const std::vector<CodedPage>& pages, std::FILE* out, std::string* problem) {
    try {
        QPDF pdf;
        pdf.emptyPDF();
        QPDFPageDocumentHelper document(pdf);
        for (const CodedPage& page : pages) {
            const int dpi = page.dpi > 0 ? page.dpi : 200;
            // PDF lengths are in points, 72 to the inch: 1728 pixels at 200 dpi give 1728 * 72 /
            // 200 = 622.08.
            const double width = page.width * 72.0 / dpi;
            const double height = page.height * 72.0 / dpi;
            QPDFObjectHandle image = QPDFObjectHandle::newStream(&pdf);
            QPDFObjectHandle dict = image.getDict();
            dict.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
            dict.replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
            dict.replaceKey("/Width", QPDFObjectHandle::newInteger(page.width));
            dict.replaceKey("/Height", QPDFObjectHandle::newInteger(page.height));
            dict.replaceKey("/ColorSpace", QPDFObjectHandle::newName("/DeviceGray"));
            dict.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(1));
            // T.6 (K < 0); BlackIs1 false: a 1 bit of the coded page, black,
            // decodes to 0, which DeviceGray shows black.
            QPDFObjectHandle parms = QPDFObjectHandle::parse("<< /K -1 /Columns " + std::to_string(page.width) +
                                                             " /Rows " + std::to_string(page.height) + " >>");
            image.replaceStreamData(std::make_shared<CodedPageData>(tiffPath, page),
                                    QPDFObjectHandle::newName("/CCITTFaxDecode"), parms);
            // A PDF image fills a square of side 1, so the matrix stretches it to the page's width
            // and height in points.
            const std::string drawing = "q " + Number(width) + " 0 0 " + Number(height) + " 0 0 cm /Im0 Do Q\n";
            QPDFObjectHandle contents = QPDFObjectHandle::newStream(&pdf, drawing);
            QPDFObjectHandle pageObject = pdf.makeIndirectObject(QPDFObjectHandle::parse(
                "<< /Type /Page /MediaBox [0 0 " + Number(width) + " " + Number(height) +
                "] /Resources << /XObject << >> >> >>"));
            pageObject.getKey("/Resources").getKey("/XObject").replaceKey("/Im0", image);
            pageObject.replaceKey("/Contents", contents);
            document.addPage(QPDFPageObjectHelper(pageObject), false);
        }
        QPDFWriter writer(pdf);
        writer.setOutputFile("pdf", out, false);
        writer.setDecodeLevel(qpdf_dl_none);  // the T.6 data is written as it is
        writer.setStaticID(false);
        writer.write();
        return std::fflush(out) == 0 && std::ferror(out) == 0;
    } catch (const std::exception& e) {
        *problem = e.what();
        return false;
    }
}


}  // namespace codecs
}  // namespace qmtool
