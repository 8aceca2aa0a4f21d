// Pages for the host layer's tests: random documents held by the emulated
// scanner (stored in box 1, file 1, and optionally lying in its feeder), and
// the check of a delivered BMP against the page it came from.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "emulator/device.h"

namespace qm::test {

qm::emulator::Bitmap RandomPage(int width, int height, unsigned seed);

// Reads a delivered BMP row by row and compares it with the page it came from.
void ExpectSamePage(const std::string& bmpPath, int fileWidth, const qm::emulator::Bitmap& want);

// A file of `widths.size()` pages of 96 lines in box 1, file 1, in the feeder
// too when `feeder` is set; the pages are appended to `pages`.
std::shared_ptr<qm::emulator::EmulatedDevice> EmulatedFile(const std::vector<int>& widths, bool feeder,
                                                           qm::emulator::FaultConfig faults,
                                                           std::vector<qm::emulator::Bitmap>* pages);

}  // namespace qm::test
