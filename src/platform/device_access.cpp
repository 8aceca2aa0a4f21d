// Finding out why a character device does not open, for the user's message.
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "quelmorn/platform.h"

namespace qm::platform {

namespace {

using Kind = DeviceAccessReport::Kind;

// The name of group `gid`; "" when it has none.
std::string GroupName(gid_t gid) {
    long size = sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 4096);
    struct group entry {};
    struct group* found = nullptr;
    for (int tries = 0; tries < 4; ++tries) {
        const int error = getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found);
        if (error != ERANGE) break;
        buffer.resize(buffer.size() * 4);
    }
    return found != nullptr && found->gr_name != nullptr ? std::string(found->gr_name) : std::string();
}

Kind KindOf(int error) {
    switch (error) {
        case ENOENT:
        case ENODEV:
        case ENXIO: return Kind::kMissing;
        case EACCES:
        case EPERM:
        case EROFS: return Kind::kDenied;
        case EBUSY:
        case EWOULDBLOCK: return Kind::kBusy;
        default: return Kind::kOther;
    }
}

}  // namespace

DeviceAccessReport ProbeCharacterDevice(const std::string& path) {
    DeviceAccessReport report;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        report.error = errno;
        report.kind = KindOf(report.error);
        return report;
    }
    if (!S_ISCHR(st.st_mode)) {
        report.kind = Kind::kNotCharacterDevice;
        return report;
    }
    if ((st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP)) report.group = GroupName(st.st_gid);
    int fd;
    do {
        fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        report.error = errno;
        report.kind = KindOf(report.error);
        return report;
    }
    int locked;
    do {
        locked = flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    report.kind = Kind::kOpens;
    if (locked != 0 && errno == EWOULDBLOCK) {
        report.error = EWOULDBLOCK;
        report.kind = Kind::kBusy;
    }
    close(fd);  // the lock goes with it
    return report;
}

}  // namespace qm::platform
