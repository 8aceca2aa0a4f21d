// The trace directory behind "c:\" paths and the temporary directory.
//
// The trace directory is private to the user: created owner-only when
// missing, and refused when it is a link, not a directory, someone else's, or
// writable by group or others, because files in it are opened by fixed names.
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

struct Overrides {
    std::mutex mutex;
    std::string traceDirectory;
    std::string tempDirectory;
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

// Makes the directory (one level) when missing and checks it without
// following a link.
bool EnsurePrivateDirectory(const std::string& dir) {
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            return false;
        }
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            return false;
        }
        if (lstat(dir.c_str(), &st) != 0) {
            return false;
        }
    }
    return IsPrivateDirectory(st);
}

}  // namespace

QM_PLATFORM_API std::string TraceDirectory() {
    try {
        std::string dir;
        {
            Overrides& settings = Settings();
            std::lock_guard lock(settings.mutex);
            dir = settings.traceDirectory;
        }
        if (dir.empty()) {
            dir = DefaultTraceDirectory();
        }
        while (dir.size() > 1 && dir.back() == '/') {
            dir.pop_back();
        }
        if (!EnsurePrivateDirectory(dir)) {
            DebugTrace("trace directory %s refused\n", dir.c_str());
            return {};
        }
        return dir;
    } catch (...) {
        return {};
    }
}

QM_PLATFORM_API void SetTraceDirectory(const std::string& dir) {
    Overrides& settings = Settings();
    std::lock_guard lock(settings.mutex);
    settings.traceDirectory = dir;
}

QM_PLATFORM_API void SetTempDirectory(const std::string& dir) {
    Overrides& settings = Settings();
    std::lock_guard lock(settings.mutex);
    settings.tempDirectory = dir;
}

namespace detail {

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
