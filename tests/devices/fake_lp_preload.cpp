// Test-only LD_PRELOAD library: makes one character device (a pty) look like
// a printer-class device to the process it is loaded into.
//
//   QM_FAKE_LP_PATH      the device it acts on (compared by device number)
//   QM_FAKE_LP_ID        the IEEE 1284 ID answered to the device-ID request
//                        (LPIOC_GET_DEVICE_ID); unset: the request goes to
//                        the terminal, which does not know it
//   QM_FAKE_LP_MAX_READ  most bytes one read() of the device returns
//   QM_FAKE_LP_OPEN_ERRNO  open() of the device fails with this errno (as a
//                        device file the user may not open, EACCES 13, or
//                        one the kernel driver gives to one program, EBUSY 16)
//
// Everything else goes to the C library. It is built for the tests only,
// never installed and never linked into anything; it uses nothing of the
// C++ library.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

typedef int (*IoctlFunction)(int, unsigned long, ...);
typedef ssize_t (*ReadFunction)(int, void*, size_t);
typedef int (*OpenFunction)(const char*, int, ...);

namespace {

IoctlFunction g_realIoctl;
ReadFunction g_realRead;
bool g_haveTarget;
dev_t g_target;
const char* g_deviceId;
size_t g_maxRead;
int g_openErrno;

__attribute__((constructor)) void Setup() {
    g_realIoctl = reinterpret_cast<IoctlFunction>(dlsym(RTLD_NEXT, "ioctl"));
    g_realRead = reinterpret_cast<ReadFunction>(dlsym(RTLD_NEXT, "read"));
    const char* path = getenv("QM_FAKE_LP_PATH");
    struct stat st;
    if (path != nullptr && stat(path, &st) == 0 && S_ISCHR(st.st_mode)) {
        g_haveTarget = true;
        g_target = st.st_rdev;
    }
    g_deviceId = getenv("QM_FAKE_LP_ID");
    const char* maxRead = getenv("QM_FAKE_LP_MAX_READ");
    if (maxRead != nullptr) g_maxRead = strtoul(maxRead, nullptr, 10);
    const char* openErrno = getenv("QM_FAKE_LP_OPEN_ERRNO");
    if (openErrno != nullptr) g_openErrno = atoi(openErrno);
}

bool IsTargetPath(const char* path) {
    struct stat st;
    return g_haveTarget && path != nullptr && stat(path, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == g_target;
}

// The C library's open under `name`, or the refusal the test asked for.
int Open(const char* name, const char* path, int flags, mode_t mode) {
    if (g_openErrno != 0 && IsTargetPath(path)) {
        errno = g_openErrno;
        return -1;
    }
    OpenFunction real = reinterpret_cast<OpenFunction>(dlsym(RTLD_NEXT, name));
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return real(path, flags, mode);
}

bool IsTarget(int fd) {
    struct stat st;
    return g_haveTarget && fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == g_target;
}

// The request of the printer class driver: read, type 'P', number 1.
bool IsDeviceIdRequest(unsigned long request) {
    return _IOC_DIR(request) == _IOC_READ && _IOC_TYPE(request) == 'P' && _IOC_NR(request) == 1;
}

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    if (g_deviceId != nullptr && IsDeviceIdRequest(request) && IsTarget(fd)) {
        // As the driver answers: a big-endian length counting its own two bytes.
        const size_t room = _IOC_SIZE(request);
        size_t length = strlen(g_deviceId) + 2;
        if (room < 2) return -1;
        if (length > room) length = room;
        unsigned char* out = static_cast<unsigned char*>(argument);
        out[0] = static_cast<unsigned char>(length >> 8);
        out[1] = static_cast<unsigned char>(length & 0xFF);
        memcpy(out + 2, g_deviceId, length - 2);
        return 0;
    }
    if (g_realIoctl == nullptr) g_realIoctl = reinterpret_cast<IoctlFunction>(dlsym(RTLD_NEXT, "ioctl"));
    return g_realIoctl(fd, request, argument);
}

extern "C" ssize_t read(int fd, void* buffer, size_t count) {
    if (g_maxRead > 0 && count > g_maxRead && IsTarget(fd)) count = g_maxRead;
    if (g_realRead == nullptr) g_realRead = reinterpret_cast<ReadFunction>(dlsym(RTLD_NEXT, "read"));
    return g_realRead(fd, buffer, count);
}

extern "C" int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    return Open("open", path, flags, mode);
}

extern "C" int open64(const char* path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    return Open("open64", path, flags, mode);
}
