#include "pipeline/bmp_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/file_failure.h"
#include "quelmorn/system.h"

namespace qm {

namespace {

constexpr int kHeaderBytes = 62;
constexpr int kWideModeExtra = 64;  // bytes added to each row when the open mode is 0
// Rows go through in blocks of about 1 MiB (few system calls), in buffers
// that each thread keeps for its next page: a fresh one would be mapped,
// faulted in page by page and unmapped again for every page.
constexpr std::int64_t kBlockBytes = 1 << 20;

// Pixels per metre for the resolution codes 0..3 (200, 300, 400, 600 dpi).
constexpr std::int32_t kPixelsPerMetre[] = {7874, 11811, 15748, 23622};

void Put16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

int WriteBmpFile(const char* pszPath, const PageInfo* page, int nOpenMode) {
    if (page == nullptr || pszPath == nullptr || pszPath[0] == '\0') return -1;

    char directory[MAX_PATH] = {};
    char tempPath[MAX_PATH] = {};
    errno = 0;
    if (GetTempPathForFiles(directory, true) == 0) {
        DeleteFileA(pszPath);
        return -1;
    }
    if (GetTempFileNameA(directory, "IMD", 0, tempPath) == 0) {
        ReportFileFailure("create a file in", directory, errno, "no temporary file name left");
        DeleteFileA(pszPath);
        return -1;
    }
    platform::File source;
    platform::File bmp;
    // Every failure loses the page: it is reported with the file and the
    // system's reason, and neither file is left behind.
    auto fail = [&](const char* verb, const char* path, int error) {
        ReportFileFailure(verb, path, error);
        source.Close();
        bmp.Close();
        DeleteFileA(tempPath);
        DeleteFileA(pszPath);
        return -1;
    };
    if (!source.Open(pszPath, platform::OpenMode::Read)) return fail("read", pszPath, source.Error());
    if (!bmp.Open(tempPath, platform::OpenMode::WriteTruncate)) return fail("write", tempPath, bmp.Error());

    const int width = page->nWidth;
    const std::uint32_t stride =
        static_cast<std::uint32_t>((width + 31) / 32 * 4 + (nOpenMode == 0 ? kWideModeExtra : 0));
    const std::int64_t rowBytes = (width + 7) / 8;
    const std::int64_t length = source.Length();
    if (length < 0) return fail("read", pszPath, errno);
    // A width of 0 takes nothing from the decoded page: headers only.
    const std::uint32_t announced = static_cast<std::uint32_t>(std::max(page->nHeight, 0));
    // The whole rows of the decoded page, and a last row it only begins while
    // the page still lacks rows (a width that is no multiple of 8 ends the
    // page inside a row; a page whose height was not announced lacks none).
    std::int64_t rows = rowBytes > 0 ? length / rowBytes : 0;
    if (rowBytes > 0 && length % rowBytes != 0 && rows < static_cast<std::int64_t>(announced)) ++rows;
    // A page announced without its height is as high as the rows that decoded.
    const std::uint32_t height = announced > 0 ? announced : static_cast<std::uint32_t>(rows);
    const int resolution = page->nResolution;
    const std::int32_t ppm = (resolution >= 0 && resolution <= 3) ? kPixelsPerMetre[resolution] : 0;

    // Rows go through in blocks: one read of the decoded rows, one write of
    // the BMP rows, the headers going out with the first block (a page that
    // fits a block is one write). When a BMP row is as long as a decoded row
    // the block is written as read; otherwise each row is placed at its
    // stride, and the fill bytes after it, zeroed once, stay zero. A last row
    // that the decoded page only begins is padded white. Each buffer keeps
    // room for the headers before its rows.
    const std::int64_t blockRows = rows > 0 ? std::max<std::int64_t>(1, kBlockBytes / stride) : 0;
    const bool bSameRows = static_cast<std::int64_t>(stride) == rowBytes;
    thread_local std::vector<std::uint8_t> in;
    thread_local std::vector<std::uint8_t> out;
    const std::size_t inSize = kHeaderBytes + static_cast<std::size_t>(std::min(blockRows, rows) * rowBytes);
    const std::size_t outSize = bSameRows ? 0 : kHeaderBytes + static_cast<std::size_t>(std::min(blockRows, rows)) * stride;
    if (in.size() < inSize) in.resize(inSize);
    if (out.size() < outSize) out.resize(outSize);
    std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(outSize), 0);  // the fill bytes stay zero
    std::uint8_t* const rowsIn = in.data() + kHeaderBytes;
    std::uint8_t* const rowsOut = bSameRows ? rowsIn : out.data() + kHeaderBytes;

    // The file header (14 bytes), the information header (40) and the two
    // palette entries, black then white, in that order, just before the
    // first rows.
    std::uint8_t* const header = rowsOut - kHeaderBytes;
    std::fill(header, rowsOut, 0);
    std::uint8_t* fileHeader = header;
    Put16(fileHeader, 0x4D42);
    Put32(fileHeader + 2, stride * height + kHeaderBytes);
    Put32(fileHeader + 10, kHeaderBytes);
    std::uint8_t* infoHeader = header + 14;
    Put32(infoHeader, 40);
    Put32(infoHeader + 4, stride * 8);
    Put32(infoHeader + 8, height);
    Put16(infoHeader + 12, 1);
    Put16(infoHeader + 14, 1);
    Put32(infoHeader + 20, stride * height);
    Put32(infoHeader + 24, static_cast<std::uint32_t>(ppm));
    Put32(infoHeader + 28, static_cast<std::uint32_t>(ppm));
    std::uint8_t* palette = header + 54;  // black: 0, 0, 0, 0
    palette[4] = palette[5] = palette[6] = 255;  // white: 255, 255, 255, 0
    std::size_t headerBytes = kHeaderBytes;  // still to go, before the next rows
    if (rows == 0 && !bmp.Write(header, headerBytes)) return fail("write", tempPath, bmp.Error());

    for (std::int64_t done = 0; done < rows;) {
        const std::int64_t n = std::min(blockRows, rows - done);
        const std::size_t blockBytes = static_cast<std::size_t>(n * rowBytes);
        const std::size_t inBytes = static_cast<std::size_t>(std::min<std::int64_t>(n * rowBytes, length - done * rowBytes));
        std::fill(rowsIn + inBytes, rowsIn + blockBytes, 0);
        if (source.Read(rowsIn, inBytes) != inBytes) return fail("read", pszPath, errno != 0 ? errno : EIO);
        std::size_t outBytes = blockBytes;
        if (!bSameRows) {
            for (std::int64_t i = 0; i < n; ++i)
                std::memcpy(rowsOut + i * stride, rowsIn + i * rowBytes, static_cast<std::size_t>(rowBytes));
            outBytes = static_cast<std::size_t>(n) * stride;
        }
        if (!bmp.Write(rowsOut - headerBytes, headerBytes + outBytes)) return fail("write", tempPath, bmp.Error());
        headerBytes = 0;
        done += n;
    }
    source.Close();
    if (!bmp.Flush() || !bmp.Close()) return fail("write", tempPath, bmp.Error());
    if (!DeleteFileA(pszPath) || !MoveFileA(tempPath, pszPath)) return fail("rename to", pszPath, errno);
    return static_cast<int>(height);
}

}  // namespace qm
