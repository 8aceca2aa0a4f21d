// The writers of PNG, JPEG, TIFF and PDF, in a module of their own
// (image_codecs.cpp, libquelmorn_codecs.so) so that libpng, libjpeg, libtiff
// and libqpdf are loaded only when such a file is written. The module hands out
// one table of functions; the tool's writers (image_writers.h) load it on
// first use.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "image_writers.h"

namespace qmtool {

inline constexpr int kImageCodecsVersion = 2;

struct ImageCodecs {
    int version;  // kImageCodecsVersion of the module
    // dpi: 0 when unknown.
    bool (*writePng)(RowSource& page, std::FILE* out, int dpi);
    // A TIFF writer on a duplicate of fd, or null.
    void* (*tiffOpen)(int fd, const char* name);
    void (*tiffClose)(void* tiff);
    bool (*tiffAddPage)(void* tiff, RowSource& page, int index, int dpi);
    // Flushes and closes the writer, then numbers the pages in the file.
    bool (*tiffFinish)(void* tiff, int fd, const char* name, int pages);
    bool (*readCodedPages)(int fd, std::vector<CodedPage>* pages);
    bool (*writePdf)(const std::string& tiffPath, const std::vector<CodedPage>& pages, std::FILE* out,
                     std::string* problem);
    // 8-bit grey PNG and baseline JPEG (quality 1..100), black 0, white 255.
    bool (*writePngGrey)(RowSource& page, std::FILE* out, int dpi);
    bool (*writeJpegGrey)(RowSource& page, std::FILE* out, int dpi, int quality);
};

// The module's table, loaded on first use (beside the program, else where the
// build put it); null when it cannot be loaded, with the reason in `problem`.
const ImageCodecs* LoadImageCodecs(std::string* problem);

// The next row, or a white one when the source has run out early.
inline void RowOrWhite(RowSource& page, std::vector<std::uint8_t>& row) {
    if (!page.NextRow(row.data())) std::fill(row.begin(), row.end(), 0);
}

}  // namespace qmtool
