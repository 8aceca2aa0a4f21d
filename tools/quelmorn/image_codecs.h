// The writers of PNG, TIFF and PDF on libpng, libtiff and libqpdf
// (image_codecs.cpp, built as C++17 for qpdf's headers); the tool's writers
// (image_writers.h) are made of them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "image_writers.h"

namespace qmtool {
namespace codecs {

// dpi: 0 when unknown.
bool WritePng(RowSource& page, std::FILE* out, int dpi);
// A TIFF writer on a duplicate of fd, or null.
void* TiffOpen(int fd, const char* name);
void TiffClose(void* tiff);
bool TiffAddPage(void* tiff, RowSource& page, int index, int dpi);
// Flushes and closes the writer, then numbers the pages in the file.
bool TiffFinish(void* tiff, int fd, const char* name, int pages);
bool ReadCodedPages(int fd, std::vector<CodedPage>* pages);
bool WritePdf(const std::string& tiffPath, const std::vector<CodedPage>& pages, std::FILE* out,
              std::string* problem);

}  // namespace codecs

// The next row, or a white one when the source has run out early.
inline void RowOrWhite(RowSource& page, std::vector<std::uint8_t>& row) {
    if (!page.NextRow(row.data())) std::fill(row.begin(), row.end(), 0);
}

}  // namespace qmtool
