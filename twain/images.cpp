/*
 * Turns a 1-bit page into the bytes of a packed DIB, a BMP file or a TIFF file, and puts finished
 * bytes on disk. PackedDib builds header, palette and pixels; BmpFile only sets a file header
 * before them, while TiffFile lays out its own directory and copies the page's rows as they are.
 * The builders append little-endian fields to a byte vector, so the order of the calls is the file
 * format.
 */
#include "images.h"

#include <windows.h>

#include <algorithm>
#include <cstring>

namespace qm::twain {
namespace {

void Put16(std::vector<std::uint8_t>& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
}

void Put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    Put16(out, value & 0xFFFF);
    Put16(out, value >> 16);
}

constexpr std::uint32_t kInfoHeader = 40;
constexpr std::uint32_t kPalette = 8;
constexpr std::uint32_t kFileHeader = 14;

// Rows of a DIB are whole 32-bit words: 1700 pixels need 54 words, so 216 bytes.
std::size_t DibStride(const host::PageImage& page) { return ((static_cast<std::size_t>(page.width) + 31) / 32) * 4; }

// Dots per inch times 10000/254, with half the divisor added to round: 200 gives 7874.
std::uint32_t DotsPerMetre(int dpi) { return static_cast<std::uint32_t>((dpi * 10000 + 127) / 254); }

}  // namespace

int PageDpi(const host::PageImage& page) {
    const int dpi = host::ResolutionDpi(page.resolution);
    return dpi > 0 ? dpi : 200;
}

std::vector<std::uint8_t> PackedDib(const host::PageImage& page) {
    const std::size_t stride = DibStride(page);
    const std::size_t rowBytes = page.Stride();
    std::vector<std::uint8_t> out;
    out.reserve(kInfoHeader + kPalette + stride * static_cast<std::size_t>(page.height));
    Put32(out, kInfoHeader);
    Put32(out, static_cast<std::uint32_t>(page.width));
    Put32(out, static_cast<std::uint32_t>(page.height));  // positive: bottom row first
    Put16(out, 1);
    Put16(out, 1);
    Put32(out, 0);  // BI_RGB
    Put32(out, static_cast<std::uint32_t>(stride * static_cast<std::size_t>(page.height)));
    Put32(out, DotsPerMetre(PageDpi(page)));
    Put32(out, DotsPerMetre(PageDpi(page)));
    Put32(out, 2);
    Put32(out, 2);
    Put32(out, 0x00000000);  // index 0: black
    Put32(out, 0x00FFFFFF);  // index 1: white
    // Keeps the pixels of a row's last byte from the high bit down: a width of 1700 leaves 4
    // pixels over, so the mask is 0xF0. A width divisible by 8 is set apart because the shift
    // alone would give 0.
    const std::uint8_t lastMask =
        page.width % 8 == 0 ? 0xFF : static_cast<std::uint8_t>(0xFF << (8 - page.width % 8));
    for (int y = page.height - 1; y >= 0; --y) {
        const std::uint8_t* row = page.bits.data() + static_cast<std::size_t>(y) * rowBytes;
        for (std::size_t i = 0; i < rowBytes; ++i) {
            // The page holds black as 1, but the palette has black at index 0, so the bits are
            // turned over.
            std::uint8_t byte = static_cast<std::uint8_t>(~row[i]);
            if (i + 1 == rowBytes) byte &= lastMask;  // bits past the width stay 0
            out.push_back(byte);
        }
        out.insert(out.end(), stride - rowBytes, 0);
    }
    return out;
}

std::vector<std::uint8_t> BmpFile(const host::PageImage& page) {
    const std::vector<std::uint8_t> dib = PackedDib(page);
    std::vector<std::uint8_t> out;
    out.reserve(kFileHeader + dib.size());
    out.push_back('B');
    out.push_back('M');
    Put32(out, static_cast<std::uint32_t>(kFileHeader + dib.size()));
    Put32(out, 0);
    // Offset of the pixels from the start of the file: 14 + 40 + 8 = 62.
    Put32(out, kFileHeader + kInfoHeader + kPalette);
    out.insert(out.end(), dib.begin(), dib.end());
    return out;
}

std::vector<std::uint8_t> TiffFile(const host::PageImage& page) {
    struct Entry {
        std::uint16_t tag;
        std::uint16_t type;  // 3 SHORT, 4 LONG, 5 RATIONAL
        std::uint32_t value;
    };
    // Offsets follow from the sizes: the directory starts at 8 and takes 2 + 144 + 4 = 150 bytes,
    // the two rationals start at 158 and the pixels at 174. Adding an entry means raising
    // kEntries, which moves the rest along.
    constexpr std::uint32_t kEntries = 12;
    constexpr std::uint32_t kIfd = 8;
    constexpr std::uint32_t kIfdSize = 2 + kEntries * 12 + 4;
    const std::uint32_t resolutionAt = kIfd + kIfdSize;  // two rationals
    const std::uint32_t dataAt = resolutionAt + 16;
    const std::uint32_t dataSize = static_cast<std::uint32_t>(page.Stride() * static_cast<std::size_t>(page.height));
    // TIFF wants the entries in rising tag order. A rational does not fit the four-byte value
    // field, so 282 and 283 hold offsets to it.
    const Entry entries[kEntries] = {
        {256, 4, static_cast<std::uint32_t>(page.width)},
        {257, 4, static_cast<std::uint32_t>(page.height)},
        {258, 3, 1},   // bits per sample
        {259, 3, 1},   // no compression
        {262, 3, 0},   // WhiteIsZero: 1 is black
        {273, 4, dataAt},
        {277, 3, 1},   // samples per pixel
        {278, 4, static_cast<std::uint32_t>(page.height)},
        {279, 4, dataSize},
        {282, 5, resolutionAt},
        {283, 5, resolutionAt + 8},
        {296, 3, 2},   // inches
    };
    std::vector<std::uint8_t> out;
    out.reserve(dataAt + dataSize);
    out.push_back('I');
    out.push_back('I');
    Put16(out, 42);
    Put32(out, kIfd);
    Put16(out, kEntries);
    for (const Entry& e : entries) {
        Put16(out, e.tag);
        Put16(out, e.type);
        Put32(out, 1);
        if (e.type == 3) {
            Put16(out, e.value);
            Put16(out, 0);
        } else {
            Put32(out, e.value);
        }
    }
    Put32(out, 0);  // no further directory
    for (int i = 0; i < 2; ++i) {
        Put32(out, static_cast<std::uint32_t>(PageDpi(page)));
        Put32(out, 1);
    }
    out.insert(out.end(), page.bits.begin(), page.bits.begin() + dataSize);
    return out;
}

bool WriteFileReplacing(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    if (path.empty() || path.size() >= MAX_PATH) return false;
    std::string folder = ".";
    if (const std::size_t slash = path.find_last_of("\\/"); slash != std::string::npos) {
        folder = path.substr(0, slash == 0 ? 1 : slash);
        // "C:" alone would mean the current folder of that drive, so for C:\page.bmp the backslash
        // of the root is put back.
        if (folder.size() == 2 && folder[1] == ':') folder += '\\';
    }
    char temporary[MAX_PATH + 1] = {};
    // A fresh, exclusively created name in the same folder.
    if (GetTempFileNameA(folder.c_str(), "qmt", 0, temporary) == 0) return false;
    // GetTempFileNameA has already created the file, so it is opened here and not created; share
    // mode 0 keeps others out while it is written.
    HANDLE file = CreateFileA(temporary, GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    bool ok = file != INVALID_HANDLE_VALUE;
    std::size_t at = 0;
    while (ok && at < bytes.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - at, 1u << 20));
        DWORD written = 0;
        ok = WriteFile(file, bytes.data() + at, chunk, &written, nullptr) && written == chunk;
        at += written;
    }
    if (file != INVALID_HANDLE_VALUE) {
        // Flush and close stand left of `&&` so that they run even after a failed write; the
        // handle must be closed before the file can be renamed or deleted.
        ok = FlushFileBuffers(file) && ok;
        ok = CloseHandle(file) && ok;
    }
    ok = ok && MoveFileExA(temporary, path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    if (!ok) DeleteFileA(temporary);
    return ok;
}

}  // namespace qm::twain
