// Writers of received pages: PBM (P4), PNG (libpng) and a multi-page T.6
// TIFF (libtiff). Each shows the page as it was on paper: black on white, top
// row at the top, the page's own width.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/page_image.h"

namespace qmtool {

using qm::host::BmpPage;
using qm::host::PageFromBmp;
using qm::host::PageImage;
using qm::host::ResolutionDpi;

// P4 bytes: the page's width and lines, black as 1, top row first.
std::vector<std::uint8_t> EncodePbm(const PageImage& page);

// Output files are the user's: made with the usual permissions (umask).
bool WriteOutputFile(const std::string& path, const std::vector<std::uint8_t>& bytes);

// Each returns false with `problem` set when the file cannot be written; a
// file that failed half-way is removed.
bool WritePbmFile(const PageImage& page, const std::string& path, std::string* problem);
// 1-bit greyscale PNG, with the resolution when it is known.
bool WritePngFile(const PageImage& page, const std::string& path, std::string* problem);

// One TIFF file that takes pages one at a time: each a directory of its own,
// 1 bit, white as 0 (MinIsWhite), coded with T.6 (CCITT group 4).
class TiffDocument {
public:
    TiffDocument();
    ~TiffDocument();  // closes the file
    TiffDocument(const TiffDocument&) = delete;
    TiffDocument& operator=(const TiffDocument&) = delete;

    bool Open(const std::string& path, std::string* problem);
    bool AddPage(const PageImage& page, std::string* problem);
    // Finishes the file; with no page added the file is removed.
    bool Close(std::string* problem);
    int Pages() const { return pages_; }
    bool IsOpen() const { return tiff_ != nullptr; }
    const std::string& Path() const { return path_; }

private:
    void* tiff_ = nullptr;  // TIFF*
    std::string path_;
    int pages_ = 0;
};

}  // namespace qmtool
