#include "emulator/fax_coding.h"

#include <algorithm>
#include <cctype>

#include "memory_tiff.h"

namespace qm::emulator {

namespace {

// Appends bits in transmission order, packing them least significant bit first.
class LsbBitWriter {
public:
    explicit LsbBitWriter(std::vector<std::uint8_t>& out) : out_(out) {}
    // `count` bits of `code`, the most significant of them sent first.
    void Put(std::uint32_t code, int count) {
        for (int i = count - 1; i >= 0; --i) {
            if (fill_ == 0) out_.push_back(0);
            if ((code >> i) & 1) out_.back() |= static_cast<std::uint8_t>(1u << fill_);
            fill_ = (fill_ + 1) % 8;
        }
    }

private:
    std::vector<std::uint8_t>& out_;
    int fill_ = 0;
};

constexpr std::uint32_t kEol = 0x001;  // 000000000001
constexpr int kEolBits = 12;

void SetCommonTags(TIFF* tif, const Bitmap& page, Coding coding, const EncodeOptions& options) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(page.Width()));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(page.Height()));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);  // 1 = black
    TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(page.Height()));
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    // libtiff picks the MR parameter K from the vertical resolution: 4 above
    // 150 dpi, else 2. This in-memory file is only a vehicle for the coder.
    float yres = options.mrK == 2 ? 100.0f : 200.0f;
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, 200.0f);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, yres);
    if (coding == Coding::MMR) {
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
        TIFFSetField(tif, TIFFTAG_GROUP4OPTIONS, 0);
    } else {
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX3);
        TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, coding == Coding::MR ? GROUP3OPT_2DENCODING : 0);
        // Lines keep their EOLs; the end-of-page mark is added below, because
        // libtiff's own one takes the tag bit of the line that would come next.
        TIFFSetField(tif, TIFFTAG_FAXMODE, FAXMODE_CLASSIC | FAXMODE_NORTC);
    }
}

}  // namespace

std::optional<Coding> ParseCoding(const std::string& text) {
    std::string lower;
    for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "mh") return Coding::MH;
    if (lower == "mr") return Coding::MR;
    if (lower == "mmr") return Coding::MMR;
    return std::nullopt;
}

const char* CodingName(Coding coding) {
    switch (coding) {
        case Coding::MH: return "MH";
        case Coding::MR: return "MR";
        case Coding::MMR: return "MMR";
    }
    return "?";
}

std::vector<std::uint8_t> EncodePage(const Bitmap& page, Coding coding, const EncodeOptions& options) {
    if (page.Empty()) throw PageError("cannot code an empty page");
    if (options.mrK != 2 && options.mrK != 4) throw PageError("MR parameter K must be 2 or 4");

    std::vector<std::uint8_t> tiffBytes;
    {
        detail::MemoryTiff out({}, "w");
        TIFF* tif = out.Get();
        if (tif == nullptr) throw PageError("libtiff: " + out.Errors());
        SetCommonTags(tif, page, coding, options);
        std::vector<std::uint8_t> line(page.Stride());
        for (int y = 0; y < page.Height(); ++y) {
            std::copy_n(page.Row(y), page.Stride(), line.data());
            if (TIFFWriteScanline(tif, line.data(), static_cast<std::uint32_t>(y), 0) < 0) {
                throw PageError("libtiff: cannot code line " + std::to_string(y + 1) + ": " +
                                out.Errors());
            }
        }
        tiffBytes = out.Finish();
        if (!out.Errors().empty()) throw PageError("libtiff: " + out.Errors());
    }

    detail::MemoryTiff in(std::move(tiffBytes), "r");
    TIFF* tif = in.Get();
    if (tif == nullptr) throw PageError("libtiff: cannot reread coded page: " + in.Errors());
    tmsize_t rawSize = TIFFRawStripSize(tif, 0);
    if (rawSize <= 0) throw PageError("libtiff: coded page is empty");
    std::vector<std::uint8_t> coded(static_cast<std::size_t>(rawSize));
    // The raw strip comes as stored, in the fill order written above.
    if (TIFFReadRawStrip(tif, 0, coded.data(), rawSize) != rawSize) {
        throw PageError("libtiff: cannot read coded page: " + in.Errors());
    }

    if (coding != Coding::MMR) {
        // RTC after the last line. The zero bits that pad libtiff's last byte
        // stand before an EOL, where T.4 allows fill.
        LsbBitWriter rtc(coded);
        for (int i = 0; i < 6; ++i) {
            if (coding == Coding::MR) rtc.Put((kEol << 1) | 1, kEolBits + 1);
            else rtc.Put(kEol, kEolBits);
        }
    }
    return coded;
}

}  // namespace qm::emulator
