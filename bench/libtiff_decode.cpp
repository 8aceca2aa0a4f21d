#include "libtiff_decode.h"

#include <tiffio.h>

#include <stdexcept>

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
    TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(height));
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    if (coding == qm::emulator::Coding::MMR) {
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    } else {
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX3);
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
    const tmsize_t got = TIFFReadEncodedStrip(tif, 0, bitmap.data(), size);
    TIFFClose(tif);
    return got == size;
}

}  // namespace qmbench
