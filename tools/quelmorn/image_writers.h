// Writers of received pages: PBM (P4), PNG (libpng), multi-page T.6 TIFF
// (libtiff) and PDF (libqpdf, the images in the T.6 coding libtiff makes).
// Each shows the page as it was on paper: black on white, top row at the
// top, the page's own width. Pages are taken one row at a time, so memory
// does not grow with the page.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "host/page_image.h"

namespace qmtool {

using qm::host::BmpPage;
using qm::host::BmpPageReader;
using qm::host::PageFromBmp;
using qm::host::PageImage;
using qm::host::ResolutionDpi;

// A page given row by row, top first: RowBytes() bytes a row, the leftmost
// pixel in the most significant bit, 1 black, the padding bits 0.
class RowSource {
public:
    virtual ~RowSource() = default;
    virtual int Width() const = 0;
    virtual int Height() const = 0;
    virtual int Resolution() const = 0;  // 0..3, -1 unknown
    // The next row; false after the last.
    virtual bool NextRow(std::uint8_t* row) = 0;
    std::size_t RowBytes() const { return (static_cast<std::size_t>(Width()) + 7) / 8; }
};

// The rows of a page held in memory.
class ImageRows final : public RowSource {
public:
    explicit ImageRows(const PageImage& page) : page_(page) {}
    int Width() const override { return page_.width; }
    int Height() const override { return page_.height; }
    int Resolution() const override { return page_.resolution; }
    bool NextRow(std::uint8_t* row) override;

private:
    const PageImage& page_;
    int next_ = 0;
};

// The rows of the library's BMP, read from its file as they are needed.
class BmpRows final : public RowSource {
public:
    explicit BmpRows(BmpPageReader& reader) : reader_(reader) {}
    int Width() const override { return reader_.Width(); }
    int Height() const override { return reader_.Height(); }
    int Resolution() const override { return reader_.Resolution(); }
    bool NextRow(std::uint8_t* row) override { return reader_.NextRow(row); }

private:
    BmpPageReader& reader_;
};

// Each writer returns false when a write fails (errno then says why).
// P4: the page's width and lines, black as 1, top row first.
bool WritePbm(RowSource& page, std::FILE* out);
// The header of such a file; its rows follow, each padded to whole bytes.
bool WritePbmHeader(std::FILE* out, int width, int height);
// 1-bit greyscale PNG, with the resolution (pHYs) when it is known.
bool WritePng(RowSource& page, std::FILE* out);
// The same page as an 8-bit greyscale PNG (black 0, white 255).
bool WritePngGrey(RowSource& page, std::FILE* out);
// The page as a greyscale JPEG (JFIF, with the resolution when known).
bool WriteJpegGrey(RowSource& page, std::FILE* out, int quality = 85);

// One TIFF file that takes pages one at a time on an open descriptor (the
// writer works on a duplicate of it): each page a directory of its own,
// 1 bit, white as 0 (MinIsWhite), coded with T.6 (CCITT group 4), one strip.
class TiffWriter {
public:
    TiffWriter() = default;
    ~TiffWriter();
    TiffWriter(const TiffWriter&) = delete;
    TiffWriter& operator=(const TiffWriter&) = delete;

    bool Open(int fd, const std::string& name);
    bool AddPage(RowSource& page);
    // Ends the file, each page's PageNumber then holding its index and the
    // number of pages. False when the file cannot be finished.
    bool Finish();
    int Pages() const { return pages_; }

private:
    void* tiff_ = nullptr;  // TIFF*
    int fd_ = -1;
    std::string name_;
    int pages_ = 0;
};

// Where a page's T.6 data lies in a TIFF file that TiffWriter made.
struct CodedPage {
    int width = 0;
    int height = 0;
    int dpi = 0;  // 0: unknown
    std::uint64_t offset = 0;
    std::uint64_t bytes = 0;
};
// The pages of such a file, read from descriptor `fd` (a duplicate is used).
bool ReadCodedPages(int fd, std::vector<CodedPage>* pages);

// Writes a PDF to `out` with one page per coded page, each page the image
// kept in its T.6 coding, read from `tiffPath` as the PDF is written; page
// size from the pixels and the resolution (200 dpi when unknown). False with
// `problem` set.
bool WritePdf(const std::string& tiffPath, const std::vector<CodedPage>& pages, std::FILE* out,
              std::string* problem);

}  // namespace qmtool
