// The library's file object over a stdio stream opened by OpenStream: write
// errors kept, trace files ("c:\\name") capped in size, and the write-fault
// hook of the tests. The same on every system.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

#include "paths.h"
#include "quelmorn/platform.h"

namespace qm::platform {
namespace {

struct FaultHook {
    std::mutex mutex;
    WriteFaultHook hook;
};

FaultHook& Hook() {
    static FaultHook* const hook = new FaultHook;
    return *hook;
}

int Injected(const std::string& path) {
    FaultHook& h = Hook();
    std::lock_guard lock(h.mutex);
    return h.hook ? h.hook(path) : 0;
}

}  // namespace

namespace detail {

int InjectedWriteFault(const std::string& path) { return Injected(path); }
}  // namespace detail

QM_PLATFORM_API void SetWriteFaultHook(WriteFaultHook hook) {
    FaultHook& h = Hook();
    std::lock_guard lock(h.mutex);
    h.hook = std::move(hook);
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
    if (detail::IsTracePath(path) && mode != OpenMode::Read) {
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
    if (const int fault = detail::InjectedWriteFault(MapPath(path_.c_str()))) {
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
