// Files, the temporary directory and the trace directory on Windows. Files are
// opened without following a reparse point (a link) in their last component;
// "c:\name" with a plain name names a file in the trace directory (so the
// trace files never go to the root of drive C, where a user cannot write).
#include <fcntl.h>
#include <io.h>
#include <process.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>

#include "../paths.h"
#include "quelmorn/platform.h"

namespace qm::platform {
namespace {

// Decides where files go and opens them. Names pass through MapPath, which sends trace names to
// the trace directory, before OpenStream turns them into a C stream or FileExists looks for them.
// Temporary paths come from the private directory while there is one, else from the set directory
// or the system's, and the library's own GetTempPathA hands out that choice. The settings share
// one mutex that is not recursive, so a function lets go of it before it calls another that takes
// it.
struct Directories {
    std::mutex mutex;
    std::string temp;     // set by SetTempDirectory; "" the system's
    std::string trace;    // set by SetTraceDirectory; "" the default
    std::string privateDir;  // the connection's, "" while there is none
};

Directories& Dirs() {
    static Directories* const dirs = new Directories;
    return *dirs;
}

// Stops at three characters so that a drive's root keeps its separator: "C:\tmp\" becomes
// "C:\tmp", while "C:\" stays as it is.
std::string WithoutTrailingSeparator(std::string dir) {
    while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
    return dir;
}

int ErrnoFor(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            return EACCES;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        default:
            return EIO;
    }
}

struct ModeFlags {
    DWORD access;
    DWORD disposition;
    int osFlags;
    const char* streamMode;
};

ModeFlags FlagsFor(OpenMode mode) {
    switch (mode) {
        case OpenMode::Read:
            return {GENERIC_READ, OPEN_EXISTING, _O_RDONLY | _O_BINARY, "rb"};
        case OpenMode::WriteTruncate:
            return {GENERIC_WRITE, CREATE_ALWAYS, _O_WRONLY | _O_BINARY, "wb"};
        case OpenMode::ReadWriteTruncate:
            return {GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS, _O_RDWR | _O_BINARY, "w+b"};
        case OpenMode::Append:
            // _O_APPEND makes the C runtime move to the end before each write; OPEN_ALWAYS creates
            // a missing file and keeps the contents of an existing one.
            return {GENERIC_WRITE, OPEN_ALWAYS, _O_WRONLY | _O_APPEND | _O_BINARY, "ab"};
    }
    // Reached by a value outside the enum; the null streamMode makes OpenStream refuse it.
    return {0, 0, 0, nullptr};
}

// The name after "c:\": one plain file name, nothing that leaves the directory.
bool TraceFileName(const char* rest, std::string* out) {
    const std::string name(rest);
    // A separator would lead to another directory, and a colon to a drive or a named stream of a
    // file: "job.log" passes, "sub\job.log" does not.
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of("\\/:") != std::string::npos) {
        return false;
    }
    *out = name;
    return true;
}

}  // namespace

namespace detail {

bool IsTracePath(const char* path) {
    std::string name;
    // Tested from left to right, so a short string ends the check at its terminator before a later
    // byte is read. "c:/name" does not count as a trace path.
    return path != nullptr && (path[0] == 'c' || path[0] == 'C') && path[1] == ':' && path[2] == '\\' &&
           TraceFileName(path + 3, &name);
}

std::string BaseTempDirectory() {
    {
        Directories& dirs = Dirs();
        std::lock_guard lock(dirs.mutex);
        if (!dirs.temp.empty()) return dirs.temp;
    }
    char buffer[MAX_PATH + 1] = {};
    const DWORD length = ::GetTempPathA(sizeof buffer, buffer);
    // The call returns 0 on failure and the size it needs when the buffer is too small; neither
    // case leaves a usable path.
    if (length == 0 || length > MAX_PATH) return "C:\\";
    return WithoutTrailingSeparator(buffer);
}

std::string TempDirectory() {
    {
        Directories& dirs = Dirs();
        std::lock_guard lock(dirs.mutex);
        // The private directory wins over the set one. The lock ends with this block because
        // BaseTempDirectory takes the same mutex.
        if (!dirs.privateDir.empty()) return dirs.privateDir;
    }
    return BaseTempDirectory();
}

}  // namespace detail

QM_PLATFORM_API void SetTempDirectory(const std::string& dir) {
    Directories& dirs = Dirs();
    std::lock_guard lock(dirs.mutex);
    dirs.temp = WithoutTrailingSeparator(dir);
}

// The directory set by the host, else $QUELMORN_TRACE_DIR, else with
// QUELMORN_DEBUG=1 "quelmorn" in the user's temporary directory (which Windows
// keeps per user); else none: the trace files hold every byte the device
// sent, the scanned pages too, and are written only when asked for.
QM_PLATFORM_API std::string TraceDirectory() {
    try {
        {
            Directories& dirs = Dirs();
            std::lock_guard lock(dirs.mutex);
            if (!dirs.trace.empty()) return dirs.trace;
        }
        if (const char* named = std::getenv("QUELMORN_TRACE_DIR"); named != nullptr && named[0] != '\0') {
            return WithoutTrailingSeparator(named);
        }
        if (const char* debug = std::getenv("QUELMORN_DEBUG"); debug == nullptr || std::strcmp(debug, "1") != 0) {
            return {};
        }
        char buffer[MAX_PATH + 1] = {};
        const DWORD length = ::GetTempPathA(sizeof buffer, buffer);
        if (length == 0 || length > MAX_PATH) return {};
        const std::string dir = std::string(buffer) + "quelmorn";
        if (!::CreateDirectoryA(dir.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
            return {};
        }
        const DWORD attributes = ::GetFileAttributesA(dir.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
            (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            DebugTrace("trace directory %s refused\n", dir.c_str());
            return {};
        }
        return dir;
    } catch (...) {
        return {};
    }
}

QM_PLATFORM_API void SetTraceDirectory(const std::string& dir) {
    Directories& dirs = Dirs();
    std::lock_guard lock(dirs.mutex);
    // An empty string brings the environment variable and the default back into play.
    dirs.trace = WithoutTrailingSeparator(dir);
}

// Other paths come back unchanged, and an empty result means there is nothing to open. With the
// trace directory "D:\t", "c:\job.log" becomes "D:\t\job.log".
QM_PLATFORM_API std::string MapPath(const char* path) {
    if (path == nullptr) return {};
    try {
        if (!detail::IsTracePath(path)) return path;
        const std::string name = path + 3;
        const std::string dir = TraceDirectory();
        return dir.empty() ? std::string() : dir + "\\" + name;
    } catch (...) {
        return {};
    }
}

QM_PLATFORM_API std::FILE* OpenStream(const char* path, OpenMode mode) {
    const ModeFlags flags = FlagsFor(mode);
    if (flags.streamMode == nullptr || path == nullptr) return nullptr;
    const std::string mapped = MapPath(path);
    if (mapped.empty()) {
        errno = ENOENT;
        return nullptr;
    }
    if (mode != OpenMode::Read) {
        // A nonzero fault ends the call before the file is created or truncated.
        if (const int fault = detail::InjectedWriteFault(mapped)) {
            errno = fault;
            return nullptr;
        }
    }
    HANDLE h = ::CreateFileA(mapped.c_str(), flags.access,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             flags.disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                             nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        errno = ErrnoFor(::GetLastError());
        return nullptr;
    }
    // Read from the open handle and not by path, so the attributes belong to the very object that
    // was opened, even if the name is replaced meanwhile.
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
        ::CloseHandle(h);
        DebugTrace("%s is a link or no plain file: refused\n", mapped.c_str());
        errno = EACCES;
        return nullptr;
    }
    // On success the descriptor owns h, and after _fdopen the stream owns the descriptor, so a
    // failure further down closes the descriptor and not h.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags.osFlags);
    if (fd < 0) {
        ::CloseHandle(h);
        return nullptr;
    }
    std::FILE* stream = _fdopen(fd, flags.streamMode);
    if (stream == nullptr) _close(fd);
    return stream;
}

// A directory or a link counts as existing too, although OpenStream refuses both.
QM_PLATFORM_API bool FileExists(const char* path) {
    const std::string mapped = MapPath(path);
    return !mapped.empty() && ::GetFileAttributesA(mapped.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A directory "quelmorn-<pid>-XXXXXX" of the connection in the temporary
// directory (which Windows keeps per user).
QM_PLATFORM_API bool BeginPrivateTempDirectory() {
    try {
        Directories& dirs = Dirs();
        {
            std::lock_guard lock(dirs.mutex);
            if (!dirs.privateDir.empty()) return true;
        }
        const std::string base = detail::BaseTempDirectory();
        static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        std::random_device random;
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string dir = base + "\\quelmorn-" + std::to_string(_getpid()) + "-";
            // Without its terminator the array has 62 letters, so the index runs from 0 to 61.
            for (int i = 0; i < 6; ++i) dir += kLetters[random() % (sizeof kLetters - 1)];
            if (::CreateDirectoryA(dir.c_str(), nullptr)) {
                std::lock_guard lock(dirs.mutex);
                dirs.privateDir = dir;
                return true;
            }
            // A name already taken calls for another draw; on other errors the loop gives up at
            // once.
            if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
        }
        DebugTrace("cannot make a private temporary directory in %s\n", base.c_str());
        return false;
    } catch (...) {
        return false;
    }
}

QM_PLATFORM_API void EndPrivateTempDirectory() {
    try {
        Directories& dirs = Dirs();
        std::lock_guard lock(dirs.mutex);
        if (dirs.privateDir.empty()) return;
        // Pages delivered and not yet deleted by the host keep it.
        ::RemoveDirectoryA(dirs.privateDir.c_str());
        // Cleared even when the directory could not be removed, so TempDirectory goes back to the
        // base directory.
        dirs.privateDir.clear();
    } catch (...) {
    }
}

QM_PLATFORM_API std::string PrivateTempDirectory() {
    Directories& dirs = Dirs();
    std::lock_guard lock(dirs.mutex);
    return dirs.privateDir;
}

}  // namespace qm::platform

namespace qm::win32 {

DWORD GetTempPathA(DWORD bufferLength, char* buffer) {
    try {
        const std::string dir = platform::detail::TempDirectory() + "\\";
        // Counts the terminator: for "C:\t\" it is 6. A buffer of 5 stays untouched and the call
        // returns 6; a buffer of 6 is filled and the call returns 5, the length without the
        // terminator.
        const DWORD needed = static_cast<DWORD>(dir.size() + 1);
        if (buffer == nullptr || bufferLength < needed) return needed;
        dir.copy(buffer, dir.size());
        buffer[dir.size()] = '\0';
        return needed - 1;
    } catch (...) {
        return 0;
    }
}

}  // namespace qm::win32
