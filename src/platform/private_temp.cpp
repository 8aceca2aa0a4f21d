// The connection's private temporary directory: "quelmorn-<pid>-XXXXXX" under
// the temporary directory, made with mkdtemp (owner-only), so that names
// planted in a shared /tmp cannot block or redirect the library's files. A
// temporary directory that is the user's alone (mode 0700) is used as it is.
// Directories that processes now gone left behind are swept at the next open:
// only directories of our own name pattern and owner, never through a link,
// and inside them only files of the library's own names.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "paths.h"
#include "quelmorn/platform.h"

namespace qm::platform {
namespace {

constexpr char kDirPrefix[] = "quelmorn-";

struct PrivateState {
    std::mutex mutex;
    std::string dir;  // "" while no connection has one
};

PrivateState& State() {
    static PrivateState* const state = new PrivateState;
    return *state;
}

// The process id in "quelmorn-<pid>-XXXXXX", or -1 for any other name.
long OwnerPid(const char* name) {
    const std::size_t prefix = sizeof kDirPrefix - 1;
    if (std::strncmp(name, kDirPrefix, prefix) != 0) return -1;
    const char* digits = name + prefix;
    char* end = nullptr;
    errno = 0;
    const long pid = std::strtol(digits, &end, 10);
    if (errno != 0 || end == digits || pid <= 0 || *end != '-' || std::strlen(end + 1) != 6) return -1;
    return pid;
}

// "IMD" or "DEC", four hex digits, ".tmp": the names the library makes.
bool OwnName(const char* name) {
    if (std::strlen(name) != 11) return false;
    if (std::strncmp(name, "IMD", 3) != 0 && std::strncmp(name, "DEC", 3) != 0) return false;
    for (int i = 3; i < 7; ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return std::strcmp(name + 7, ".tmp") == 0;
}

bool ProcessGone(long pid) { return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

// Deletes the library's files in a dead process's directory, then the
// directory itself (which stays when anything else is in it).
void SweepDirectory(int parent, const char* name) {
    const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        return;
    }
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return;
    }
    while (const dirent* entry = readdir(dir)) {
        if (!OwnName(entry->d_name)) continue;
        struct stat file {};
        if (fstatat(fd, entry->d_name, &file, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(file.st_mode) || S_ISLNK(file.st_mode)) unlinkat(fd, entry->d_name, 0);
    }
    closedir(dir);
    if (unlinkat(parent, name, AT_REMOVEDIR) == 0) {
        DebugTrace("removed the temporary directory %s left by a process that is gone\n", name);
    }
}

// Sweeps the directories of processes that are gone, and empty ones of this
// process from earlier connections.
void SweepLeftovers(const std::string& base) {
    const int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return;
    }
    while (const dirent* entry = readdir(dir)) {
        const long pid = OwnerPid(entry->d_name);
        if (pid < 0) continue;
        struct stat st {};
        if (fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) continue;
        if (pid == static_cast<long>(getpid())) {
            // Delivered pages the host still holds keep it.
            unlinkat(fd, entry->d_name, AT_REMOVEDIR);
        } else if (ProcessGone(pid)) {
            SweepDirectory(fd, entry->d_name);
        }
    }
    closedir(dir);
}

}  // namespace

QM_PLATFORM_API bool BeginPrivateTempDirectory() {
    try {
        PrivateState& state = State();
        std::lock_guard lock(state.mutex);
        if (!state.dir.empty()) return true;
        const std::string base = detail::BaseTempDirectory();
        SweepLeftovers(base);
        // A directory that is already this user's alone (a host's own
        // private folder) needs no folder of the connection inside: nobody
        // else can plant a name there, and every level of nesting takes room
        // from the path bound of the files.
        struct stat st {};
        if (lstat(base.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
            (st.st_mode & 077) == 0) {
            DebugTrace("temporary directory %s is private: no folder of the connection in it\n", base.c_str());
            return true;
        }
        std::string pattern = base + (base == "/" ? "" : "/") + kDirPrefix +
                              std::to_string(static_cast<long>(getpid())) + "-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            DebugTrace("cannot make a private temporary directory in %s: %s\n", base.c_str(),
                       std::strerror(errno));
            return false;
        }
        state.dir = pattern;
        return true;
    } catch (...) {
        return false;
    }
}

QM_PLATFORM_API void EndPrivateTempDirectory() {
    try {
        PrivateState& state = State();
        std::lock_guard lock(state.mutex);
        if (state.dir.empty()) return;
        // Pages delivered and not yet deleted by the host keep it until the
        // next open sweeps it.
        rmdir(state.dir.c_str());
        state.dir.clear();
    } catch (...) {
    }
}

QM_PLATFORM_API std::string PrivateTempDirectory() {
    PrivateState& state = State();
    std::lock_guard lock(state.mutex);
    return state.dir;
}

}  // namespace qm::platform
