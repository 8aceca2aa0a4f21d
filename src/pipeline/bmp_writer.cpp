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
    if (GetTempPathA(MAX_PATH, directory) == 0 ||
        GetTempFileNameA(directory, "IMD", 0, tempPath) == 0) {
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
    const std::uint32_t height = static_cast<std::uint32_t>(page->nHeight);
    // The whole rows of the decoded page, and a last row it only begins while
    // the page still lacks rows (a width that is no multiple of 8 ends the
    // page inside a row).
    std::int64_t rows = rowBytes > 0 ? length / rowBytes : 0;
    if (rowBytes > 0 && length % rowBytes != 0 && rows < static_cast<std::int64_t>(height)) ++rows;
    const int resolution = page->nResolution;
    const std::int32_t ppm = (resolution >= 0 && resolution <= 3) ? kPixelsPerMetre[resolution] : 0;

    std::uint8_t fileHeader[14] = {};
    Put16(fileHeader, 0x4D42);
    Put32(fileHeader + 2, stride * height + kHeaderBytes);
    Put32(fileHeader + 10, kHeaderBytes);
    std::uint8_t infoHeader[40] = {};
    Put32(infoHeader, 40);
    Put32(infoHeader + 4, stride * 8);
    Put32(infoHeader + 8, height);
    Put16(infoHeader + 12, 1);
    Put16(infoHeader + 14, 1);
    Put32(infoHeader + 20, stride * height);
    Put32(infoHeader + 24, static_cast<std::uint32_t>(ppm));
    Put32(infoHeader + 28, static_cast<std::uint32_t>(ppm));
    const std::uint8_t black[4] = {0, 0, 0, 0};
    const std::uint8_t white[4] = {255, 255, 255, 0};
    if (!bmp.Write(fileHeader, sizeof fileHeader) || !bmp.Write(infoHeader, sizeof infoHeader) ||
        !bmp.Write(black, sizeof black) || !bmp.Write(white, sizeof white)) {
        return fail("write", tempPath, bmp.Error());
    }

    // Rows go through in blocks of about 1 MiB: one read of the decoded rows,
    // one write of the BMP rows. When a BMP row is as long as a decoded row
    // the block is written as read; otherwise each row is placed at its
    // stride, and the fill bytes after it, zeroed once, stay zero. A last row
    // that the decoded page only begins is padded white.
    const std::int64_t blockRows = rows > 0 ? std::max<std::int64_t>(1, kBlockBytes / stride) : 0;
    const bool bSameRows = static_cast<std::int64_t>(stride) == rowBytes;
    std::vector<std::uint8_t> in(static_cast<std::size_t>(std::min(blockRows, rows) * rowBytes));
    std::vector<std::uint8_t> out(bSameRows ? 0 : static_cast<std::size_t>(std::min(blockRows, rows)) * stride, 0);
    for (std::int64_t done = 0; done < rows;) {
        const std::int64_t n = std::min(blockRows, rows - done);
        const std::size_t blockBytes = static_cast<std::size_t>(n * rowBytes);
        const std::size_t inBytes = static_cast<std::size_t>(std::min<std::int64_t>(n * rowBytes, length - done * rowBytes));
        std::fill(in.begin() + static_cast<std::ptrdiff_t>(inBytes), in.begin() + static_cast<std::ptrdiff_t>(blockBytes), 0);
        if (source.Read(in.data(), inBytes) != inBytes) return fail("read", pszPath, errno != 0 ? errno : EIO);
        if (bSameRows) {
            if (!bmp.Write(in.data(), blockBytes)) return fail("write", tempPath, bmp.Error());
        } else {
            for (std::int64_t i = 0; i < n; ++i)
                std::memcpy(out.data() + i * stride, in.data() + i * rowBytes, static_cast<std::size_t>(rowBytes));
            if (!bmp.Write(out.data(), static_cast<std::size_t>(n) * stride)) return fail("write", tempPath, bmp.Error());
        }
        done += n;
    }
    source.Close();
    if (!bmp.Flush() || !bmp.Close()) return fail("write", tempPath, bmp.Error());
    if (!DeleteFileA(pszPath) || !MoveFileA(tempPath, pszPath)) return fail("rename to", pszPath, errno);
    return static_cast<int>(height);
}

}  // namespace qm
