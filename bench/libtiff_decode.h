// libtiff decoding the same coded data: the raw strip wrapped in a one-strip
// TIFF file, read back with TIFFReadEncodedStrip.
#pragma once

#include <string>

#include "bench_env.h"

namespace qmbench {

// Writes a TIFF file holding `coded` as the single strip of a page.
void WriteTiffWrapping(const std::string& path, const Bytes& coded, qm::emulator::Coding coding,
                       int width, int height);
// Opens the file and decodes its strip into `bitmap` (rows of (width + 7) / 8
// bytes); false when libtiff reports a failure.
bool DecodeTiff(const std::string& path, Bytes& bitmap);

}  // namespace qmbench
