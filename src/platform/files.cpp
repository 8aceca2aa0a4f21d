// Files of the library: opened with open(2) so that a link planted in the
// last path component is never followed, and created owner-only. "c:\name"
// paths name files in the trace directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <mutex>
#include <string>

#include "paths.h"
#include "quelmorn/platform.h"

namespace qm::platform {
namespace {

bool HasDrivePrefix(const char* path) {
    return (path[0] == 'c' || path[0] == 'C') && path[1] == ':' && path[2] == '\\';
}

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

struct FaultHook {
    std::mutex mutex;
    WriteFaultHook hook;
};

FaultHook& Hook() {
    static FaultHook* const hook = new FaultHook;
    return *hook;
}

int InjectedFault(const std::string& path) {
    FaultHook& h = Hook();
    std::lock_guard lock(h.mutex);
    return h.hook ? h.hook(path) : 0;
}

}  // namespace

namespace detail {
int InjectedWriteFault(const std::string& path) { return InjectedFault(path); }
}  // namespace detail

QM_PLATFORM_API void SetWriteFaultHook(WriteFaultHook hook) {
    FaultHook& h = Hook();
    std::lock_guard lock(h.mutex);
    h.hook = std::move(hook);
}

QM_PLATFORM_API std::string MapPath(const char* path) {
    if (path == nullptr) {
        return {};
    }
    try {
        if (!HasDrivePrefix(path)) {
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
        if (const int fault = InjectedFault(mapped)) {
            errno = fault;
            return nullptr;
        }
    }
    int fd;
    if (HasDrivePrefix(path)) {
        // A trace file: made in the directory's handle, by its name alone.
        std::string relative;
        if (!RelativeTracePath(path + 3, &relative) || relative.find('/') != std::string::npos) {
            errno = EINVAL;
            return nullptr;
        }
        fd = detail::OpenInTraceDirectory(relative, flags.openFlags, 0600);
    } else {
        do {
            fd = open(mapped.c_str(), flags.openFlags | O_NOFOLLOW | O_CLOEXEC, 0600);
        } while (fd < 0 && errno == EINTR);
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
    if (path != nullptr && HasDrivePrefix(path)) {
        std::string relative;
        return RelativeTracePath(path + 3, &relative) && relative.find('/') == std::string::npos &&
               detail::ExistsInTraceDirectory(relative);
    }
    const std::string mapped = MapPath(path);
    struct stat st {};
    return !mapped.empty() && lstat(mapped.c_str(), &st) == 0;
}

File::~File() {
    Close();
}

bool File::Open(const char* path, OpenMode mode) {
    Close();
    try {
        path_ = path != nullptr ? path : "";
    } catch (...) {
        path_.clear();
        return false;
    }
    error_ = 0;
    limit_ = -1;
    size_ = 0;
    capped_ = false;
    stream_ = OpenStream(path, mode);
    if (stream_ == nullptr) {
        error_ = errno != 0 ? errno : EIO;
        return false;
    }
    if (HasDrivePrefix(path) && mode != OpenMode::Read) {
        // Trace files stop at a size of their own: a connection that lives
        // long must not fill the directory (often in memory).
        struct stat st {};
        limit_ = kTraceFileLimit;
        size_ = fstat(fileno(stream_), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
        capped_ = size_ >= limit_;
    }
    return true;
}

bool File::Close() {
    if (stream_ == nullptr) {
        return error_ == 0;
    }
    // Buffered bytes that cannot be written show up here.
    if (std::fclose(stream_) != 0 && error_ == 0) {
        error_ = errno != 0 ? errno : EIO;
    }
    stream_ = nullptr;
    return error_ == 0;
}

bool File::Write(const void* data, std::size_t bytes) {
    if (stream_ == nullptr || (data == nullptr && bytes != 0)) {
        return false;
    }
    if (bytes == 0) {
        return true;
    }
    if (limit_ >= 0) {
        // Threads share a trace file (stdio keeps each write whole): the
        // count is atomic, and the thread that crosses the limit writes the
        // one last line.
        if (capped_.load()) return true;
        const std::int64_t before = size_.fetch_add(static_cast<std::int64_t>(bytes));
        if (before + static_cast<std::int64_t>(bytes) > limit_) {
            if (capped_.exchange(true)) return true;
            static const char kLastLine[] = "\n[trace file limit of 16 MiB reached: nothing more is written]\n";
            return std::fwrite(kLastLine, 1, sizeof kLastLine - 1, stream_) == sizeof kLastLine - 1;
        }
    }
    if (const int fault = InjectedFault(MapPath(path_.c_str()))) {
        error_ = fault;
        errno = fault;
        return false;
    }
    if (std::fwrite(data, 1, bytes, stream_) != bytes) {
        if (error_ == 0) {
            error_ = errno != 0 ? errno : EIO;
        }
        return false;
    }
    return true;
}

std::size_t File::Read(void* data, std::size_t bytes) {
    if (stream_ == nullptr || data == nullptr || bytes == 0) {
        return 0;
    }
    return std::fread(data, 1, bytes, stream_);
}

std::int64_t File::Length() {
    if (stream_ == nullptr || std::fflush(stream_) != 0) {
        return -1;
    }
    struct stat st {};
    if (fstat(fileno(stream_), &st) != 0) {
        return -1;
    }
    return static_cast<std::int64_t>(st.st_size);
}

bool File::Flush() {
    if (stream_ == nullptr) {
        return false;
    }
    if (std::fflush(stream_) != 0) {
        if (error_ == 0) {
            error_ = errno != 0 ? errno : EIO;
        }
        return false;
    }
    return true;
}

}  // namespace qm::platform
