// The trace directory behind "c:\" paths and the temporary directory.
//
// The trace directory is private to the user: created owner-only when
// missing, and refused when it is a link, not a directory, someone else's, or
// writable by group or others, because files in it are opened by fixed names.
// It is opened once, walking its path one component at a time without
// following a link anywhere, and the files in it are made relative to that
// handle, so swapping the directory or a parent for a link after the check
// changes nothing. The process holds a lock in it; a second live process
// traces into a folder of its own inside, named by its process id, which is
// removed with its files when the process stops tracing or ends; those of
// processes that are gone are swept when the directory is taken.
//
// Tracing is off unless asked for: the trace files hold every byte the device
// sent, the scanned pages themselves. It is on with a directory set by the
// host (SetTraceDirectory), named by QUELMORN_TRACE_DIR, or with
// QUELMORN_DEBUG=1 (then in the per-user default directory).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "paths.h"
#include "quelmorn/platform.h"

namespace qm::platform {
namespace {

// The names of the library's trace files: all a folder of a process holds.
constexpr const char* kTraceFileNames[] = {"Data.tmp", "DataID.tmp", "DataSped.txt", "twsrc1.log"};

// Removes the folder `name` in `parent` with the library's trace files in it,
// never through a link; a folder holding anything else stays.
void RemoveProcessFolder(int parent, const char* name) {
    const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    for (const char* file : kTraceFileNames) unlinkat(fd, file, 0);
    close(fd);
    unlinkat(parent, name, AT_REMOVEDIR);
}

// The trace directory this process writes into, held open.
struct OpenTraceDirectory {
    std::string wanted;  // the directory asked for
    std::string path;    // where the files go ("" refused)
    int fd = -1;
    int lockFd = -1;
    int parentFd = -1;    // the directory asked for, when fd is a folder of this process in it
    std::string ownName;  // that folder's name

    void Release() {
        if (lockFd >= 0) close(lockFd);
        if (fd >= 0) close(fd);
        if (parentFd >= 0) {
            RemoveProcessFolder(parentFd, ownName.c_str());
            close(parentFd);
        }
        lockFd = fd = parentFd = -1;
        wanted.clear();
        path.clear();
        ownName.clear();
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

// The directory traced into when the host set none: QUELMORN_TRACE_DIR, else
// with QUELMORN_DEBUG=1 a private one of the user's, else none (tracing off).
std::string DefaultTraceDirectory() {
    std::string dir = Environment("QUELMORN_TRACE_DIR");
    if (!dir.empty()) {
        return dir;
    }
    if (Environment("QUELMORN_DEBUG") != "1") {
        return {};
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

// Removes the folders of processes that are gone from the trace directory.
void SweepProcessFolders(int dirFd) {
    const int listFd = dup(dirFd);
    if (listFd < 0) return;
    DIR* list = fdopendir(listFd);
    if (list == nullptr) {
        close(listFd);
        return;
    }
    std::vector<std::string> gone;
    while (const dirent* entry = readdir(list)) {
        const std::string name = entry->d_name;
        if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const long pid = std::strtol(name.c_str(), nullptr, 10);
        if (pid > 0 && pid != static_cast<long>(getpid()) && kill(static_cast<pid_t>(pid), 0) != 0 &&
            errno == ESRCH) {
            gone.push_back(name);
        }
    }
    closedir(list);
    for (const std::string& name : gone) RemoveProcessFolder(dirFd, name.c_str());
}

void ReleaseTraceAtExit();

// Opens the trace directory `dir` for this process: the directory itself when
// no other live process holds its lock, else a folder named by this process's
// id inside it.
OpenTraceDirectory Acquire(const std::string& dir) {
    OpenTraceDirectory trace;
    trace.wanted = dir;
    trace.fd = OpenPrivateDirectory(dir);
    if (trace.fd < 0) return trace;
    SweepProcessFolders(trace.fd);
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
    if (sub < 0 || fstat(sub, &st) != 0 || !IsPrivateDirectory(st)) {
        if (sub >= 0) close(sub);
        close(trace.fd);
        trace.fd = -1;
        return trace;
    }
    trace.parentFd = trace.fd;
    trace.ownName = own;
    trace.fd = sub;
    trace.path = (dir == "/" ? dir : dir + "/") + own;
    static const bool registered = std::atexit(ReleaseTraceAtExit) == 0;
    (void)registered;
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
        if (!wanted.empty()) {
            settings.trace = Acquire(wanted);
            if (settings.trace.fd < 0) DebugTrace("trace directory %s refused\n", wanted.c_str());
        }
    }
    return settings.trace;
}

// The folder of this process goes when it ends normally; one left by a
// process that was killed is swept by the next one to take the directory.
void ReleaseTraceAtExit() {
    Overrides& settings = Settings();
    std::unique_lock lock(settings.mutex, std::try_to_lock);
    if (lock.owns_lock()) settings.trace.Release();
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
