// A delivered page as TWAIN programs take it: a device-independent bitmap
// (in global memory, or as a BMP file) and a TIFF file. Pages come out top
// up, 1 bit per pixel, 0 a black pixel (TWAIN's chocolate flavour) in the
// bitmap as its palette says, and black as 1 in the TIFF (WhiteIsZero).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/page_image.h"

namespace qm::twain {

// Dots per inch of the page (200 when the BMP did not say).
int PageDpi(const host::PageImage& page);

// BITMAPINFOHEADER, two-entry palette (black, white), rows bottom-up padded
// to 32 bits, as a DIB is kept in memory.
std::vector<std::uint8_t> PackedDib(const host::PageImage& page);
// The same behind a BITMAPFILEHEADER.
std::vector<std::uint8_t> BmpFile(const host::PageImage& page);
// Baseline bilevel TIFF, uncompressed, one strip, rows top first.
std::vector<std::uint8_t> TiffFile(const host::PageImage& page);

// Writes `bytes` under a fresh name in the folder of `path`, flushes them and
// renames the file into place, replacing what was there. Returns false (with
// nothing left behind) when any step fails.
bool WriteFileReplacing(const std::string& path, const std::vector<std::uint8_t>& bytes);

}  // namespace qm::twain
