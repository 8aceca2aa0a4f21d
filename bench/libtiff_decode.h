// libtiff decoding the same coded data: the raw strip wrapped in a one-strip
// TIFF file, read back with TIFFReadEncodedStrip, from the file or from memory.
#pragma once

#include <string>

#include "bench_env.h"

struct tiff;  // libtiff's TIFF

namespace qmbench {

// Writes a TIFF file holding `coded` as the single strip of a page.
void WriteTiffWrapping(const std::string& path, const Bytes& coded, qm::emulator::Coding coding,
                       int width, int height);
// Opens the file and decodes its strip into `bitmap` (rows of (width + 7) / 8
// bytes); false when libtiff reports a failure.
bool DecodeTiff(const std::string& path, Bytes& bitmap);

// A TIFF file held in memory and opened once (libtiff maps it, so a strip is
// read without a copy): what is timed is the decoding of the strip alone.
class MemoryTiff {
public:
    explicit MemoryTiff(Bytes file);
    ~MemoryTiff();
    MemoryTiff(const MemoryTiff&) = delete;
    MemoryTiff& operator=(const MemoryTiff&) = delete;
    bool IsOpen() const { return tif_ != nullptr; }
    // Decodes the strip into `bitmap` (resized once); false on a failure.
    bool DecodeStrip(Bytes& bitmap);

private:
    Bytes file_;
    std::size_t pos_ = 0;
    ::tiff* tif_ = nullptr;
    friend struct MemoryTiffIo;
};

}  // namespace qmbench
