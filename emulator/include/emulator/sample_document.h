// The sample document the emulated scanner serves by default: three pages of
// ordinary office paperwork (an invoice, a filled-in form, a report page with
// a halftone photograph), drawn by code so that every build makes the same
// bits.
#pragma once

#include <string>
#include <vector>

#include "emulator/bitmap.h"

namespace qm::emulator {

inline constexpr int kSampleWidth = 1728;   // a fax line at 200 dpi (A4 / Letter width)
inline constexpr int kSampleHeight = 2200;  // 11 inches at 200 dpi
inline constexpr int kSamplePages = 3;

// Page n (1..kSamplePages) of the sample document.
Bitmap MakeSamplePage(int number);
std::vector<Bitmap> MakeSampleDocument();

// Drawing helpers the sample pages are made with (also handy for tests).
// The built-in 5 x 7 font has A-Z, a-z, 0-9 and " .,:-/#()&'%$*+"; other
// characters are drawn as blanks. `scale` multiplies the font's pixels.
void DrawText(Bitmap& page, int x, int y, const std::string& text, int scale, bool black = true);
int TextWidth(const std::string& text, int scale);
void DrawFrame(Bitmap& page, int x, int y, int w, int h, int thickness);

}  // namespace qm::emulator
