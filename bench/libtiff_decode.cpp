/*
 * Wraps already coded fax data in a TIFF without coding it again, then has libtiff decode it by
 * one of two routes. DecodeTiff opens and closes a file on every call, whereas MemoryTiff opens
 * once and serves libtiff from its own buffer through the MemoryTiffIo callbacks. Both read strip
 * 0 only, which works because the writer puts the whole page in one strip. The warning and error
 * handlers set here are global to the process.
 */
#include "libtiff_decode.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace qmbench {

namespace {
// libtiff's warnings about the end-of-page marks after the last line are not
// of interest here.
void Quiet(const char*, const char*, va_list) {}
}  // namespace

void WriteTiffWrapping(const std::string& path, const Bytes& coded, qm::emulator::Coding coding,
                       int width, int height) {
    TIFFSetWarningHandler(Quiet);
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (tif == nullptr) throw std::runtime_error("libtiff cannot make " + path);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(height));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    // The raw strip is stored as given, so this tag must match the coded bytes: the first code bit
    // is the lowest bit of a byte.
    TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(height));
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    if (coding == qm::emulator::Coding::MMR) {
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    } else {
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX3);
        // This tag belongs to the fax codec, so the compression has to be set first.
        TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS,
                     coding == qm::emulator::Coding::MR ? GROUP3OPT_2DENCODING : 0);
    }
    if (TIFFWriteRawStrip(tif, 0, const_cast<std::uint8_t*>(coded.data()),
                          static_cast<tmsize_t>(coded.size())) < 0) {
        TIFFClose(tif);
        throw std::runtime_error("libtiff cannot write the strip of " + path);
    }
    TIFFClose(tif);
}

bool DecodeTiff(const std::string& path, Bytes& bitmap) {
    TIFFSetWarningHandler(Quiet);
    TIFFSetErrorHandler(Quiet);  // a failure shows in the result
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (tif == nullptr) return false;
    const tmsize_t size = TIFFStripSize(tif);
    bitmap.resize(static_cast<std::size_t>(size));
    // An error gives -1 and a short page gives less than size, so the comparison below catches
    // both.
    const tmsize_t got = TIFFReadEncodedStrip(tif, 0, bitmap.data(), size);
    TIFFClose(tif);
    return got == size;
}

}  // namespace qmbench

namespace qmbench {

// The handle libtiff passes back is the MemoryTiff given to TIFFClientOpen.
struct MemoryTiffIo {
    static MemoryTiff& Of(thandle_t h) { return *static_cast<MemoryTiff*>(h); }
    static tmsize_t Read(thandle_t h, void* buf, tmsize_t size) {
        MemoryTiff& m = Of(h);
        // The inner min keeps the unsigned subtraction from wrapping after a seek past the end:
        // with 100 bytes and position 120 it gives 100 - 100 = 0.
        const std::size_t n = std::min(static_cast<std::size_t>(size), m.file_.size() - std::min(m.pos_, m.file_.size()));
        std::memcpy(buf, m.file_.data() + m.pos_, n);
        m.pos_ += n;
        return static_cast<tmsize_t>(n);
    }
    static tmsize_t Write(thandle_t, void*, tmsize_t) { return -1; }
    static toff_t Seek(thandle_t h, toff_t off, int whence) {
        MemoryTiff& m = Of(h);
        const toff_t base = whence == SEEK_CUR ? m.pos_ : whence == SEEK_END ? m.file_.size() : 0;
        m.pos_ = static_cast<std::size_t>(base + off);
        return m.pos_;
    }
    // Nothing is released here, since the MemoryTiff owns the bytes.
    static int Close(thandle_t) { return 0; }
    static toff_t Size(thandle_t h) { return Of(h).file_.size(); }
    static int Map(thandle_t h, void** base, toff_t* size) {
        *base = Of(h).file_.data();
        *size = Of(h).file_.size();
        return 1;
    }
    static void Unmap(thandle_t, void*, toff_t) {}
};

// The buffer must be filled before the open, which already reads the header through the callbacks.
// libtiff keeps the pointer to this object, so it must stay at its address.
MemoryTiff::MemoryTiff(Bytes file) : file_(std::move(file)) {
    TIFFSetWarningHandler(Quiet);
    TIFFSetErrorHandler(Quiet);
    tif_ = TIFFClientOpen("memory", "r", this, MemoryTiffIo::Read, MemoryTiffIo::Write, MemoryTiffIo::Seek,
                          MemoryTiffIo::Close, MemoryTiffIo::Size, MemoryTiffIo::Map, MemoryTiffIo::Unmap);
}

MemoryTiff::~MemoryTiff() {
    // Members are destroyed after this body, so the buffer still exists while libtiff closes.
    if (tif_ != nullptr) TIFFClose(tif_);
}

// Call it only when IsOpen() is true. A bitmap that already has the right size is reused, which
// keeps allocation out of repeated timed calls.
bool MemoryTiff::DecodeStrip(Bytes& bitmap) {
    const tmsize_t size = TIFFStripSize(tif_);
    if (bitmap.size() != static_cast<std::size_t>(size)) bitmap.resize(static_cast<std::size_t>(size));
    return TIFFReadEncodedStrip(tif_, 0, bitmap.data(), size) == size;
}

}  // namespace qmbench
