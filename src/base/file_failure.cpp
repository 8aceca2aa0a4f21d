#include "base/file_failure.h"

#include <cstring>
#include <string>

#include "quelmorn/system.h"

namespace qm {

void ReportFileFailure(const char* verb, const char* path, int error, const char* otherwise) {
    const char* reason = error != 0 ? std::strerror(error) : (otherwise != nullptr ? otherwise : "unknown error");
    std::string text = std::string("Cannot ") + verb + " " + (path != nullptr ? path : "") + ": " + reason;
    platform::DebugTrace("%s: page lost\n", text.c_str());
    platform::LibraryReport report;
    report.kind = platform::LibraryReport::Kind::kFileFailed;
    report.path = path != nullptr ? path : "";
    report.error = error;
    if (error == 0) report.reason = reason;
    platform::Report(report);
    MessageBoxA(nullptr, text.c_str(), kApplicationTitle, MB_OK);
}

DWORD GetTempPathForFiles(char (&dir)[MAX_PATH], bool report) {
    constexpr DWORD kFileName = 11;  // "IMD0000.tmp"
    dir[0] = '\0';
    const DWORD length = GetTempPathA(MAX_PATH, dir);
    if (length > 0 && length < MAX_PATH && length + kFileName < MAX_PATH) return length;
    dir[0] = '\0';
    if (report) {
        std::string full(length > MAX_PATH ? length : MAX_PATH, '\0');
        const DWORD got = length > 0 ? GetTempPathA(static_cast<DWORD>(full.size()), full.data()) : 0;
        full.resize(got > 0 && got < full.size() ? got : 0);
        ReportFileFailure("create a file in", full.c_str(), 0,
                          "the path is too long for the library's files (260 characters in all): "
                          "set TMPDIR to a shorter directory");
    }
    return 0;
}

}  // namespace qm
