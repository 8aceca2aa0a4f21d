// The libtiff encoder of the decoder tests' pages (their reference coder).
#include <tiffio.h>

#include <algorithm>
#include <stdexcept>

#include "decode_test_util.h"

namespace qmtest {

// Produces the coded input for the decoder tests by a round trip through a file: the page is
// written with libtiff as a one-strip TIFF in `dir`, then the file is reopened and its strip is
// read back still compressed. The write handle has to be closed before the read, because closing
// flushes the coded data and writes the directory. For the T.4 codings a return-to-control mark is
// then added to the bytes; a T.6 strip is returned as libtiff wrote it. A libtiff step whose
// result is checked throws std::runtime_error on failure.
Bytes EncodeWithLibtiff(const TempDir& dir, const Page& page, TiffCoding coding, bool fillBits) {
    const std::string path = dir.File("page.tif");
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (tif == nullptr) throw std::runtime_error("TIFFOpen for writing failed");
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(page.width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(page.height));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(page.height));
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, 204.0);
    // libtiff's two-dimensional encoder takes K from the vertical resolution:
    // K = 4 above 150 lines per inch, else K = 2.
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, coding == TiffCoding::kMRK2 ? 98.0 : 196.0);
    // T.6 takes none of the T.4 options, so fillBits has no effect on this branch.
    if (coding == TiffCoding::kMMR) {
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    } else {
        // The compression has to be set before the two tags below: libtiff knows the Group 3
        // options and the fax mode only once the fax codec is selected.
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX3);
        std::uint32_t options = fillBits ? GROUP3OPT_FILLBITS : 0;
        if (coding != TiffCoding::kMH) options |= GROUP3OPT_2DENCODING;
        TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, options);
        TIFFSetField(tif, TIFFTAG_FAXMODE, FAXMODE_NORTC);
    }
    const Bytes rows = PackRows(page);
    // Rows are padded to whole bytes, so a width of 13 takes 2 bytes and 1001 takes 126.
    const int rowBytes = (page.width + 7) / 8;
    Bytes row(static_cast<std::size_t>(rowBytes));
    for (int y = 0; y < page.height; ++y) {
        std::copy(rows.begin() + static_cast<std::ptrdiff_t>(y) * rowBytes,
                  rows.begin() + static_cast<std::ptrdiff_t>(y + 1) * rowBytes, row.begin());
        if (TIFFWriteScanline(tif, row.data(), static_cast<std::uint32_t>(y), 0) != 1) {
            // The handle has no owner that would close it, so it is closed before each throw that
            // follows a successful open.
            TIFFClose(tif);
            throw std::runtime_error("TIFFWriteScanline failed");
        }
    }
    TIFFClose(tif);

    tif = TIFFOpen(path.c_str(), "r");
    if (tif == nullptr) throw std::runtime_error("TIFFOpen for reading failed");
    if (TIFFNumberOfStrips(tif) != 1) {
        TIFFClose(tif);
        throw std::runtime_error("expected one strip");
    }
    const tmsize_t size = TIFFRawStripSize(tif, 0);
    Bytes raw(static_cast<std::size_t>(size));
    const tmsize_t got = TIFFReadRawStrip(tif, 0, raw.data(), size);
    TIFFClose(tif);
    if (got != size) throw std::runtime_error("TIFFReadRawStrip failed");

    if (coding == TiffCoding::kMH || coding == TiffCoding::kMRK2 || coding == TiffCoding::kMRK4) {
        // The return-to-control mark, after the strip's last (zero-padded) byte;
        // the padding reads as fill before the first end-of-line code.
        BitStream rtc;
        // Six 12-bit codes give 72 bits, exactly 9 bytes; six 13-bit codes give 78 bits, so
        // ToBytes adds 2 zero bits to make 10 bytes.
        rtc.Repeat(coding == TiffCoding::kMH ? "000000000001" : "0000000000011", 6);
        const Bytes tail = rtc.ToBytes();
        raw.insert(raw.end(), tail.begin(), tail.end());
    }
    return raw;
}

}  // namespace qmtest
