// Files of the library: opened with open(2) so that a link planted in the
// last path component is never followed, and created owner-only. "c:\name"
// paths name files in the trace directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "paths.h"
#include "quelmorn/platform.h"

namespace qm::platform {
namespace {

// The part after "c:\" with '/' separators; false when it is empty or climbs
// out of the directory.
bool RelativeTracePath(const char* rest, std::string* out) {
    std::string relative(rest);
    for (char& c : relative) {
        if (c == '\\') {
            c = '/';
        }
    }
    if (relative.empty() || relative.front() == '/') {
        return false;
    }
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string::npos) {
            end = relative.size();
        }
        if (relative.compare(start, end - start, "..") == 0) {
            return false;
        }
        start = end + 1;
    }
    *out = std::move(relative);
    return true;
}

struct ModeFlags {
    int openFlags;
    const char* streamMode;
};

ModeFlags FlagsFor(OpenMode mode) {
    switch (mode) {
        case OpenMode::Read:
            return {O_RDONLY, "rb"};
        case OpenMode::WriteTruncate:
            return {O_WRONLY | O_CREAT | O_TRUNC, "wb"};
        case OpenMode::ReadWriteTruncate:
            return {O_RDWR | O_CREAT | O_TRUNC, "w+b"};
        case OpenMode::Append:
            return {O_WRONLY | O_CREAT | O_APPEND, "ab"};
    }
    return {-1, nullptr};
}

}  // namespace

namespace detail {

bool IsTracePath(const char* path) {
    return path != nullptr && (path[0] == 'c' || path[0] == 'C') && path[1] == ':' && path[2] == '\\';
}

}  // namespace detail

QM_PLATFORM_API std::string MapPath(const char* path) {
    if (path == nullptr) {
        return {};
    }
    try {
        if (!detail::IsTracePath(path)) {
            return path;
        }
        std::string relative;
        if (!RelativeTracePath(path + 3, &relative)) {
            DebugTrace("path %s refused\n", path);
            return {};
        }
        const std::string dir = TraceDirectory();
        if (dir.empty()) {
            return {};
        }
        return dir == "/" ? dir + relative : dir + "/" + relative;
    } catch (...) {
        return {};
    }
}

QM_PLATFORM_API std::FILE* OpenStream(const char* path, OpenMode mode) {
    const ModeFlags flags = FlagsFor(mode);
    if (flags.streamMode == nullptr || path == nullptr) {
        return nullptr;
    }
    const std::string mapped = MapPath(path);
    if (mapped.empty()) {
        return nullptr;
    }
    if (mode != OpenMode::Read) {
        if (const int fault = detail::InjectedWriteFault(mapped)) {
            errno = fault;
            return nullptr;
        }
    }
    int fd;
    if (detail::IsTracePath(path)) {
        // A trace file: made in the directory's handle, by its name alone.
        std::string relative;
        if (!RelativeTracePath(path + 3, &relative) || relative.find('/') != std::string::npos) {
            errno = EINVAL;
            return nullptr;
        }
        fd = detail::OpenInTraceDirectory(relative, flags.openFlags, 0600);
    } else {
        // A file is emptied only when it holds bytes. ext4 writes a file that
        // an open emptied (O_TRUNC) to the disk as soon as it is closed, its
        // guard for programs that replace a file's content without a sync;
        // the files made empty just before by GetTempFileNameA (decoded pages,
        // BMPs) would each cost a disk write, and freeing those blocks again
        // when the file is deleted.
        const int truncate = flags.openFlags & O_TRUNC;
        do {
            fd = open(mapped.c_str(), (flags.openFlags & ~O_TRUNC) | O_NOFOLLOW | O_CLOEXEC, 0600);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0 && truncate != 0) {
            // Only a regular file is cut, as with O_TRUNC (a FIFO or a
            // device opens as it is).
            struct stat st {};
            if (fstat(fd, &st) != 0 || (S_ISREG(st.st_mode) && st.st_size != 0 && ftruncate(fd, 0) != 0)) {
                const int error = errno;
                close(fd);
                errno = error;
                return nullptr;
            }
        }
    }
    if (fd < 0) {
        return nullptr;
    }
    std::FILE* stream = fdopen(fd, flags.streamMode);
    if (stream == nullptr) {
        close(fd);
    }
    return stream;
}

QM_PLATFORM_API bool FileExists(const char* path) {
    if (path != nullptr && detail::IsTracePath(path)) {
        std::string relative;
        return RelativeTracePath(path + 3, &relative) && relative.find('/') == std::string::npos &&
               detail::ExistsInTraceDirectory(relative);
    }
    const std::string mapped = MapPath(path);
    struct stat st {};
    return !mapped.empty() && lstat(mapped.c_str(), &st) == 0;
}

}  // namespace qm::platform
