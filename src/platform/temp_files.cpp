// Temporary files: the temporary directory, unique names created exclusively
// and owner-only, deleting and renaming.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "paths.h"
#include "quelmorn/platform.h"

namespace {

constexpr UINT kUniqueMask = 0xFFFF;

// "<path>[/]<up to 3 chars of prefix><4 hex digits>.tmp", or "" when it would
// not fit in MAX_PATH characters with its terminating zero.
std::string TempName(const char* path, const char* prefix, UINT unique) {
    std::string name(path);
    if (!name.empty() && name.back() != '/') {
        name += '/';
    }
    if (prefix != nullptr) {
        name.append(prefix, strnlen(prefix, 3));
    }
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04X", unique & kUniqueMask);
    name += digits;
    name += ".tmp";
    return name.size() < MAX_PATH ? name : std::string();
}

// A start for the search through the unique numbers that differs between
// calls and between processes.
UINT StartingNumber() {
    static std::atomic<UINT> counter{0};
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    const UINT mixed = static_cast<UINT>(now) ^ (static_cast<UINT>(getpid()) * 2654435761u) ^
                       (counter.fetch_add(1) * 40503u);
    return mixed;
}

}  // namespace

namespace qm::win32 {

QM_PLATFORM_API DWORD GetTempPathA(DWORD bufferLength, char* buffer) {
    try {
        std::string dir = qm::platform::detail::TempDirectory();
        if (dir.back() != '/') {
            dir += '/';
        }
        const std::size_t needed = dir.size() + 1;
        if (buffer == nullptr || bufferLength < needed) {
            return static_cast<DWORD>(needed);  // the size to ask for, with the zero
        }
        std::memcpy(buffer, dir.c_str(), needed);
        return static_cast<DWORD>(dir.size());
    } catch (...) {
        return 0;
    }
}

QM_PLATFORM_API UINT GetTempFileNameA(const char* path, const char* prefix, UINT unique,
                                      char* tempFileName) {
    if (path == nullptr || tempFileName == nullptr) {
        return 0;
    }
    try {
        if (unique != 0) {
            // Only the name is made; the file is not created.
            const std::string name = TempName(path, prefix, unique);
            if (name.empty()) {
                return 0;
            }
            std::memcpy(tempFileName, name.c_str(), name.size() + 1);
            return unique;
        }
        const UINT start = StartingNumber();
        for (UINT i = 0; i < kUniqueMask; ++i) {
            const UINT number = (start + i) % kUniqueMask + 1;  // 1 .. 0xFFFF
            const std::string name = TempName(path, prefix, number);
            if (name.empty()) {
                return 0;
            }
            int fd;
            if (const int fault = qm::platform::detail::InjectedWriteFault(name)) {
                errno = fault;
                fd = -1;
            } else {
                do {
                    fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
                } while (fd < 0 && errno == EINTR);
            }
            if (fd >= 0) {
                close(fd);
                std::memcpy(tempFileName, name.c_str(), name.size() + 1);
                return number;
            }
            if (errno != EEXIST) {
                const int error = errno;
                qm::platform::DebugTrace("GetTempFileNameA: cannot create %s: errno %d\n",
                                         name.c_str(), error);
                errno = error;  // the caller reports the reason
                return 0;
            }
        }
        errno = EEXIST;
        return 0;  // every name with this prefix is taken
    } catch (...) {
        return 0;
    }
}

QM_PLATFORM_API BOOL DeleteFileA(const char* path) {
    return path != nullptr && unlink(path) == 0 ? 1 : 0;
}

QM_PLATFORM_API BOOL MoveFileA(const char* existingPath, const char* newPath) {
    return existingPath != nullptr && newPath != nullptr && rename(existingPath, newPath) == 0 ? 1
                                                                                               : 0;
}

}  // namespace qm::win32
