// Output files and the work folder: the tool's direct use of POSIX for files
// (the library's is in its platform layer).
#include "output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <vector>

namespace qmtool {

namespace {

// What a forced exit must remove. Never destroyed: a thread may still use it
// while the process ends.
struct Leftovers {
    // Guards both members below. It is not recursive, so code holding it must not call Discard,
    // MakeWorkDir or another function here that locks it.
    std::mutex mutex;
    std::set<std::string> temporaries;
    std::string workDir;
};
Leftovers& TheLeftovers() {
    static Leftovers* const leftovers = new Leftovers;
    return *leftovers;
}

// "a/b.png" gives "a", "/b.png" gives "/" and "b.png" gives ".", so the result can always be
// joined with a slash and a name.
std::string FolderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Each thread has its own generator, so no lock is needed. The -1 leaves out the terminating zero
// of the array, which would otherwise cut a name short.
std::string RandomSuffix() {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937_64 generator{std::random_device{}()};
    std::string suffix(10, 'x');
    for (char& c : suffix) c = kLetters[generator() % (sizeof kLetters - 1)];
    return suffix;
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
    ::remove(path);
    // Zero lets the walk go on past an entry that could not be removed; another value would end it
    // there.
    return 0;
}

void RemoveTree(const std::string& dir) {
    // FTW_DEPTH visits a folder after its contents, as a folder that is not empty cannot be
    // removed. FTW_PHYS keeps the walk from following links out of the tree, and FTW_MOUNT keeps
    // it on one file system.
    if (!dir.empty()) ::nftw(dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

// The number of a process named in `name` between `prefix` and `separator`;
// 0 when the name is not of that form.
long ProcessOfName(const std::string& name, const std::string& prefix, char separator) {
    if (name.compare(0, prefix.size(), prefix) != 0) return 0;
    const auto end = name.find(separator, prefix.size());
    if (end == std::string::npos || end == prefix.size() || end - prefix.size() > 9) return 0;
    const std::string digits = name.substr(prefix.size(), end - prefix.size());
    if (digits.find_first_not_of("0123456789") != std::string::npos) return 0;
    return std::strtol(digits.c_str(), nullptr, 10);
}

bool ProcessIsGone(long pid) {
    return pid > 0 && pid != static_cast<long>(::getpid()) && ::kill(static_cast<pid_t>(pid), 0) != 0 &&
           errno == ESRCH;
}

// The process a hidden output ".NAME.PID-RANDOM.part" belongs to; 0 for
// any other name.
long ProcessOfPart(const std::string& name) {
    constexpr std::size_t kRandom = 10;
    const std::string suffix = ".part";
    if (name.size() < suffix.size() + kRandom + 3 || name[0] != '.' ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return 0;
    const std::string stem = name.substr(0, name.size() - suffix.size());
    const auto dot = stem.find_last_of('.');
    if (dot == 0 || dot == std::string::npos || stem.size() - dot - 1 <= kRandom + 1) return 0;
    return ProcessOfName(stem.substr(dot + 1), "", '-');
}

// Removes what processes that are gone (a SIGKILL) left in `folder`: the
// entries whose process `processOf` names, this user's own, of the kind
// `isDirectory` says and never a link. A folder goes with all it holds.
template <class ProcessOf>
void SweepLeftoversOfGoneProcesses(const std::string& folder, ProcessOf processOf, bool isDirectory) {
    DIR* list = ::opendir(folder.c_str());
    if (list == nullptr) return;
    std::vector<std::string> gone;
    while (const dirent* entry = ::readdir(list)) {
        const std::string name = entry->d_name;
        if (ProcessIsGone(processOf(name))) gone.push_back(name);
    }
    ::closedir(list);
    for (const std::string& name : gone) {
        const std::string path = folder + "/" + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
        if (isDirectory && S_ISDIR(st.st_mode)) {
            RemoveTree(path);
        } else if (!isDirectory && S_ISREG(st.st_mode)) {
            ::unlink(path.c_str());
        }
    }
}

// The work folder's name: this prefix, the process's number, a unique end.
// Short, since the library's own folder and files nest in it.
const char* const kWorkDirPrefix = "qmt-";

// The hidden name an output is written under: ".NAME.PID-RANDOM.part" (see
// ProcessOfPart), the process's number in it so that what a killed run left
// can be told.
const char* const kPartSuffix = ".part";

// rename() that never replaces: renameat2 with RENAME_NOREPLACE, or on a file
// system without it a hard link and an unlink (which cannot replace either).
int RenameNoReplace(const char* from, const char* to) {
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    // Only these two errors lead to the fallback. Others, EEXIST above all, go back in errno,
    // which Publish reads to word its message.
    if (errno != EINVAL && errno != ENOSYS) return -1;
    if (::link(from, to) != 0) return -1;
    ::unlink(from);
    return 0;
}

}  // namespace

std::string SystemReason(int error) {
    char buffer[256];
    return ::strerror_r(error, buffer, sizeof buffer);  // the GNU strerror_r returns the text
}

// lstat does not follow links, so a dangling link counts as taken. So does a name that cannot be
// examined, for example for lack of permission: only ENOENT means free.
bool NameTaken(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 || errno != ENOENT;
}

std::FILE* OpenRegularFile(const std::string& path, std::string* problem) {
    // Without O_NONBLOCK opening a FIFO would wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        *problem = "cannot read '" + path + "': " + SystemReason(errno);
        return nullptr;
    }
    struct stat info {};
    // Asks the open descriptor and not the path, so the file examined is the one that will be
    // read, even if the name changes meanwhile.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        *problem = "'" + path + "' is not a regular file";
        return nullptr;
    }
    ::fcntl(fd, F_SETFL, 0);
    std::FILE* file = ::fdopen(fd, "rb");
    if (file == nullptr) {
        *problem = "cannot read '" + path + "': " + SystemReason(errno);
        ::close(fd);
    }
    return file;
}

std::uint64_t FileSize(std::FILE* file) {
    struct stat info {};
    if (::fstat(::fileno(file), &info) != 0) return 0;
    return static_cast<std::uint64_t>(info.st_size);
}

// Copies from the current offsets of both descriptors and moves them on. The result may be less
// than `limit` when the input ends early; -1 means failure, with errno set and perhaps part of the
// data written.
std::int64_t CopyFileBytes(int in, int out, std::uint64_t limit) {
    std::uint64_t copied = 0;
    // In the kernel while the file systems allow it (no copy through this
    // process). A kernel that ends the copy at once, on a file whose size it
    // does not know (as in /proc), or that cannot copy between the two file
    // systems hands over to the loop below, which reads until the end.
    bool inKernel = true;
    while (inKernel && copied < limit) {
        // Asks for at most 1 GiB at a time, so a limit of UINT64_MAX, meaning until the end, still
        // gives a valid size.
        const std::size_t ask = static_cast<std::size_t>(std::min<std::uint64_t>(limit - copied, std::uint64_t{1} << 30));
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, ask, 0);
        if (n > 0) {
            copied += static_cast<std::uint64_t>(n);
        } else if (n == 0 && copied > 0) {
            // Zero after some bytes is the end of the input; zero at the very start proves nothing
            // and goes to the read loop.
            return static_cast<std::int64_t>(copied);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n == 0 || errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                   errno == EBADF) {
            // The loop below carries on where the kernel stopped, as the offsets and `copied`
            // already include what was done. EBADF is in the list because copy_file_range also
            // gives it for an output opened for appending.
            inKernel = false;
        } else {
            return -1;
        }
    }
    char buffer[65536];
    while (copied < limit) {
        const ssize_t got = ::read(in, buffer, static_cast<std::size_t>(std::min<std::uint64_t>(limit - copied, sizeof buffer)));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) break;
        // write may take fewer bytes than offered, so the rest of the buffer is offered again
        // until all of it is out.
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(out, buffer + done, static_cast<std::size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) {
                // A write of zero bytes sets no errno, and the caller would report a stale one.
                if (put == 0) errno = EIO;
                return -1;
            }
            done += put;
        }
        copied += static_cast<std::uint64_t>(got);
    }
    return static_cast<std::int64_t>(copied);
}

bool CopyStream(std::FILE* in, std::FILE* out) {
    // The copy writes to the descriptor directly, so bytes still in the stream's buffer must go
    // out first or they would land after the copied ones.
    if (std::fflush(out) != 0) return false;
    return CopyFileBytes(::fileno(in), ::fileno(out), UINT64_MAX) >= 0;
}

OutputFile::~OutputFile() { Discard(); }

bool OutputFile::Create(const std::string& finalPath, std::string* problem) {
    Discard();
    const std::string folder = FolderOf(finalPath);
    const std::string hiddenPrefix = "." + NameOf(finalPath) + ".";
    {
        // Once per folder and run: what killed runs left of this output.
        static std::mutex sweptMutex;
        static std::set<std::string>* const swept = new std::set<std::string>;
        std::lock_guard lock(sweptMutex);
        if (swept->insert(folder).second) {
            SweepLeftoversOfGoneProcesses(folder, ProcessOfPart, false);
        }
    }
    int fd = -1;
    std::string temp;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = folder + "/" + hiddenPrefix + std::to_string(::getpid()) + "-" + RandomSuffix() + kPartSuffix;
        fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        *problem = "cannot write into '" + folder + "': " + SystemReason(errno);
        return false;
    }
    {
        std::lock_guard lock(TheLeftovers().mutex);
        TheLeftovers().temporaries.insert(temp);
    }
    stream_ = ::fdopen(fd, "w+b");
    if (stream_ == nullptr) {
        const int error = errno;
        ::close(fd);
        temp_ = temp;
        Discard();
        *problem = "cannot write '" + finalPath + "': " + SystemReason(error);
        return false;
    }
    final_ = finalPath;
    temp_ = temp;
    error_ = 0;
    return true;
}

int OutputFile::Descriptor() const { return stream_ != nullptr ? ::fileno(stream_) : -1; }

void OutputFile::NoteFailure() {
    // Keeps the first error, which is nearest to the cause; later ones often only follow from it.
    if (error_ == 0 && errno != 0) error_ = errno;
}

std::string OutputFile::Failure(const std::string& doing) const {
    return doing + " '" + final_ + "'" + (error_ != 0 ? ": " + SystemReason(error_) : std::string());
}

bool OutputFile::Publish(bool replace, Sync sync, std::string* problem) {
    if (temp_.empty()) {
        *problem = "nothing to publish as '" + final_ + "'";
        return false;
    }
    // Cleared so that a stream error from an earlier write, which leaves only the ferror flag, is
    // not explained by an unrelated errno.
    errno = 0;
    bool ok = stream_ != nullptr && std::fflush(stream_) == 0 && std::ferror(stream_) == 0;
    // Comes after fflush, which hands the data to the kernel, and before the rename, so the
    // contents reach the disk before the final name refers to them.
    if (ok && sync == Sync::kDurable && ::fsync(::fileno(stream_)) != 0) ok = false;
    if (!ok) NoteFailure();
    // fclose runs even after a failure, to free the stream, and its own error counts only if
    // nothing failed before.
    if (stream_ != nullptr && std::fclose(stream_) != 0 && ok) {
        NoteFailure();
        ok = false;
    }
    // The stream is gone even when fclose fails, so Discard below must not close it again.
    stream_ = nullptr;
    if (!ok) {
        *problem = Failure("cannot write");
        Discard();
        return false;
    }
    const int renamed = replace ? ::rename(temp_.c_str(), final_.c_str()) : RenameNoReplace(temp_.c_str(), final_.c_str());
    if (renamed != 0) {
        // Saved at once, since building the message may change errno.
        const int error = errno;
        *problem = error == EEXIST ? "'" + final_ + "' exists (--overwrite replaces it)"
                                   : "cannot put '" + final_ + "' in place: " + SystemReason(error);
        Discard();
        return false;
    }
    std::lock_guard lock(TheLeftovers().mutex);
    TheLeftovers().temporaries.erase(temp_);
    temp_.clear();
    return true;
}

// Can be called repeatedly: the cleared members make a second call do nothing. After a successful
// Publish temp_ is empty, so the published file stays.
void OutputFile::Discard() {
    if (stream_ != nullptr) std::fclose(stream_);
    stream_ = nullptr;
    if (temp_.empty()) return;
    ::unlink(temp_.c_str());
    std::lock_guard lock(TheLeftovers().mutex);
    TheLeftovers().temporaries.erase(temp_);
    temp_.clear();
}

// For a forced exit, when destructors may not run. The lock is held throughout, so a thread in
// Create waits before it can register another file.
void RemoveTemporaryOutputs() {
    Leftovers& leftovers = TheLeftovers();
    std::lock_guard lock(leftovers.mutex);
    for (const std::string& temp : leftovers.temporaries) ::unlink(temp.c_str());
    leftovers.temporaries.clear();
    RemoveTree(leftovers.workDir);
}

std::string MakeWorkDir(std::string* problem) {
    Leftovers& leftovers = TheLeftovers();
    std::lock_guard lock(leftovers.mutex);
    if (!leftovers.workDir.empty()) return leftovers.workDir;
    const char* env = std::getenv("TMPDIR");
    std::string base = env != nullptr && env[0] != '\0' ? env : "/tmp";
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    // The folders of runs that were killed, with the page files in them.
    for (const char* prefix : {kWorkDirPrefix, "quelmorn-tool-" /* the name of earlier versions */}) {
        SweepLeftoversOfGoneProcesses(base, [prefix](const std::string& name) { return ProcessOfName(name, prefix, '-'); },
                                      true);
    }
    std::string pattern = base + "/" + kWorkDirPrefix + std::to_string(::getpid()) + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        *problem = "cannot make a folder in the temporary directory '" + base + "': " + SystemReason(errno);
        return "";
    }
    leftovers.workDir = pattern;
    return pattern;
}

void RemoveWorkDir() {
    Leftovers& leftovers = TheLeftovers();
    std::lock_guard lock(leftovers.mutex);
    RemoveTree(leftovers.workDir);
    // Forgetting the path lets a later MakeWorkDir create a new folder instead of returning one
    // that has been removed.
    leftovers.workDir.clear();
}

}  // namespace qmtool
