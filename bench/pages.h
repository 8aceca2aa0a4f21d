// The pages the decoders are measured on, drawn by code, 1728 x 2200 pixels
// (a fax line at 200 dpi, 11 inches).
#pragma once

#include "emulator/bitmap.h"

namespace qmbench {

inline constexpr int kPageWidth = 1728;
inline constexpr int kPageHeight = 2200;

// The emulator's invoice page: lines of small text, rules, a frame.
qm::emulator::Bitmap MakeTextPage();
// A technical drawing: a grid, circles, slanted lines, thin and thick strokes.
qm::emulator::Bitmap MakeLineArtPage();
// A photograph-like picture over the whole page, halftoned by an 8 x 8
// ordered dither: every line is a long sequence of short runs.
qm::emulator::Bitmap MakeHalftonePage();

}  // namespace qmbench
