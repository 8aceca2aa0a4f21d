// The trace directory behind "c:\" paths and the temporary directory.
//
// The trace directory is private to the user: created owner-only when
// missing, and refused when it is a link, not a directory, someone else's, or
// writable by group or others, because files in it are opened by fixed names.
// It is opened once, walking its path one component at a time without
// following a link anywhere, and the files in it are made relative to that
// handle, so swapping the directory or a parent for a link after the check
// changes nothing. The process holds a lock in it; a second live process
// traces into a folder of its own inside, named by its process id.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

#include "paths.h"
#include "quelmorn/platform.h"

namespace qm::platform {
namespace {

// The trace directory this process writes into, held open.
struct OpenTraceDirectory {
    std::string wanted;  // the directory asked for
    std::string path;    // where the files go ("" refused)
    int fd = -1;
    int lockFd = -1;

    void Release() {
        if (lockFd >= 0) close(lockFd);
        if (fd >= 0) close(fd);
        lockFd = fd = -1;
        wanted.clear();
        path.clear();
    }
};

struct Overrides {
    std::mutex mutex;
    std::string traceDirectory;
    std::string tempDirectory;
    OpenTraceDirectory trace;
};

Overrides& Settings() {
    static Overrides* const settings = new Overrides;
    return *settings;
}

std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

std::string DefaultTraceDirectory() {
    std::string dir = Environment("QUELMORN_TRACE_DIR");
    if (!dir.empty()) {
        return dir;
    }
    const std::string runtime = Environment("XDG_RUNTIME_DIR");
    if (!runtime.empty()) {
        return runtime + "/quelmorn";
    }
    return "/tmp/quelmorn-" + std::to_string(static_cast<unsigned long>(geteuid()));
}

bool IsPrivateDirectory(const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Opens `name` in `parent` as a directory, never through a link; with
// `create`, makes it owner-only first when it is missing.
int OpenDirectoryAt(int parent, const char* name, bool create) {
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
        if (mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return -1;
        fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    return fd;
}

// Opens the directory at `dir` one component at a time, following no link
// (the last component is made when missing), and checks that it is private.
int OpenPrivateDirectory(const std::string& dir) {
    int fd = open(dir.front() == '/' ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::size_t start = 0;
    while (fd >= 0 && start < dir.size()) {
        std::size_t end = dir.find('/', start);
        if (end == std::string::npos) end = dir.size();
        const std::string part = dir.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        const bool last = dir.find_first_not_of('/', start) == std::string::npos;
        const int next = part == ".." ? -1 : OpenDirectoryAt(fd, part.c_str(), last);
        close(fd);
        fd = next;
    }
    struct stat st {};
    if (fd >= 0 && (fstat(fd, &st) != 0 || !IsPrivateDirectory(st))) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// Opens the trace directory `dir` for this process: the directory itself when
// no other live process holds its lock, else a folder named by this process's
// id inside it.
OpenTraceDirectory Acquire(const std::string& dir) {
    OpenTraceDirectory trace;
    trace.wanted = dir;
    trace.fd = OpenPrivateDirectory(dir);
    if (trace.fd < 0) return trace;
    trace.lockFd = openat(trace.fd, ".quelmorn.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (trace.lockFd >= 0 && flock(trace.lockFd, LOCK_EX | LOCK_NB) == 0) {
        trace.path = dir;
        return trace;
    }
    if (trace.lockFd >= 0) close(trace.lockFd);
    trace.lockFd = -1;
    const std::string own = std::to_string(static_cast<long>(getpid()));
    const int sub = OpenDirectoryAt(trace.fd, own.c_str(), true);
    struct stat st {};
    close(trace.fd);
    trace.fd = -1;
    if (sub < 0 || fstat(sub, &st) != 0 || !IsPrivateDirectory(st)) {
        if (sub >= 0) close(sub);
        return trace;
    }
    trace.fd = sub;
    trace.path = (dir == "/" ? dir : dir + "/") + own;
    return trace;
}

// The directory asked for: the override, else the default.
std::string WantedTraceDirectory(Overrides& settings) {
    std::string dir = settings.traceDirectory;
    if (dir.empty()) dir = DefaultTraceDirectory();
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

// The open trace directory, opened anew when the directory asked for changed.
// Called with the settings' lock held.
OpenTraceDirectory& CurrentTrace(Overrides& settings) {
    const std::string wanted = WantedTraceDirectory(settings);
    struct stat st {};
    const bool gone = settings.trace.fd >= 0 && (fstat(settings.trace.fd, &st) != 0 || st.st_nlink == 0);
    if (settings.trace.wanted != wanted || settings.trace.fd < 0 || gone) {
        settings.trace.Release();
        if (!wanted.empty()) settings.trace = Acquire(wanted);
        if (settings.trace.fd < 0) DebugTrace("trace directory %s refused\n", wanted.c_str());
    }
    return settings.trace;
}

}  // namespace

QM_PLATFORM_API std::string TraceDirectory() {
    try {
        Overrides& settings = Settings();
        std::lock_guard lock(settings.mutex);
        return CurrentTrace(settings).path;
    } catch (...) {
        return {};
    }
}

QM_PLATFORM_API void SetTraceDirectory(const std::string& dir) {
    Overrides& settings = Settings();
    std::lock_guard lock(settings.mutex);
    settings.traceDirectory = dir;
    settings.trace.Release();  // looked up and checked afresh at the next use
}

QM_PLATFORM_API void SetTempDirectory(const std::string& dir) {
    Overrides& settings = Settings();
    std::lock_guard lock(settings.mutex);
    settings.tempDirectory = dir;
}

namespace detail {

int OpenInTraceDirectory(const std::string& name, int flags, unsigned mode) {
    try {
        Overrides& settings = Settings();
        std::lock_guard lock(settings.mutex);
        const OpenTraceDirectory& trace = CurrentTrace(settings);
        if (trace.fd < 0) {
            errno = EACCES;
            return -1;
        }
        int fd;
        do {
            fd = openat(trace.fd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
        } while (fd < 0 && errno == EINTR);
        return fd;
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
}

bool ExistsInTraceDirectory(const std::string& name) {
    try {
        Overrides& settings = Settings();
        std::lock_guard lock(settings.mutex);
        const OpenTraceDirectory& trace = CurrentTrace(settings);
        struct stat st {};
        return trace.fd >= 0 && fstatat(trace.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    } catch (...) {
        return false;
    }
}

std::string TempDirectory() {
    std::string dir = PrivateTempDirectory();
    return dir.empty() ? BaseTempDirectory() : dir;
}

std::string BaseTempDirectory() {
    std::string dir;
    {
        Overrides& settings = Settings();
        std::lock_guard lock(settings.mutex);
        dir = settings.tempDirectory;
    }
    if (dir.empty()) {
        dir = Environment("TMPDIR");
    }
    if (dir.empty()) {
        dir = "/tmp";
    }
    while (dir.size() > 1 && dir.back() == '/') {
        dir.pop_back();
    }
    return dir;
}

}  // namespace detail
}  // namespace qm::platform
