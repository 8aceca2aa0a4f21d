// A Linux character device behind the device handle. The descriptor is
// non-blocking: a read returns what the device has ready (nothing when it has
// nothing, at once), and a write waits with poll() bounded by the port's write
// time-outs, so it never hangs past them.
#include "linux_device.h"

#include "device_id.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <optional>

namespace qm::platform::detail {
namespace {

// The printer class driver's device-ID request (usblp, lp): ioctl number 1 of
// type 'P', reading `len` bytes.
constexpr unsigned kGetDeviceIdNumber = 1;
constexpr std::size_t kDeviceIdBufferSize = 1024;
constexpr unsigned long DeviceIdRequest(std::size_t len) {
    return _IOC(_IOC_READ, 'P', kGetDeviceIdNumber, len);
}

using SteadyClock = std::chrono::steady_clock;
using Deadline = std::optional<SteadyClock::time_point>;  // empty: no limit

Deadline DeadlineAfter(std::uint64_t milliseconds) {
    return SteadyClock::now() + std::chrono::milliseconds(milliseconds);
}

int RemainingMs(const Deadline& deadline) {
    if (!deadline) {
        return -1;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
}

// Waits until the descriptor is ready for `events` or the deadline passes.
// Returns the reported events, 0 on time-out, -1 on failure.
int WaitReady(int fd, short events, const Deadline& deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int n = poll(&p, 1, RemainingMs(deadline));
        if (n > 0) {
            return p.revents;
        }
        if (n == 0) {
            return 0;
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

class LinuxDevice final : public Device {
public:
    explicit LinuxDevice(int fd) : fd_(fd) {}
    ~LinuxDevice() override { Close(); }

    bool Read(void* buffer, DWORD size, DWORD* got) override {
        *got = 0;
        const int fd = fd_.load();
        if (fd < 0) {
            return false;
        }
        if (size == 0) {
            return true;
        }
        // A parallel port's read hands over what the device has ready and
        // does not wait for data that is not coming: the read time-outs bound
        // a read that has begun, and a read of the device never stands
        // between a command and the port while the device has nothing to say.
        // What is ready is taken at once, without waiting for more.
        const Deadline deadline = DeadlineAfter(0);
        const int events = WaitReady(fd, POLLIN, deadline);
        if (events < 0) {
            return false;
        }
        if (events == 0) {
            return true;  // nothing arrived within the time-out
        }
        if ((events & POLLIN) == 0) {
            return false;  // error or hang-up with nothing to read
        }
        auto* bytes = static_cast<unsigned char*>(buffer);
        while (*got < size) {
            const ssize_t n = ::read(fd, bytes + *got, size - *got);
            if (n > 0) {
                *got += static_cast<DWORD>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
                break;  // all that was ready has been taken
            } else {
                return *got > 0;  // a failure after some bytes still hands those over
            }
        }
        return true;
    }

    bool Write(const void* data, DWORD size, DWORD* written) override {
        *written = 0;
        const int fd = fd_.load();
        if (fd < 0) {
            return false;
        }
        COMMTIMEOUTS t{};
        GetTimeouts(&t);
        const std::uint64_t total =
            std::uint64_t{t.WriteTotalTimeoutMultiplier} * size + t.WriteTotalTimeoutConstant;
        const Deadline deadline = total != 0 ? DeadlineAfter(total) : std::nullopt;
        const auto* bytes = static_cast<const unsigned char*>(data);
        while (*written < size) {
            const int events = WaitReady(fd, POLLOUT, deadline);
            if (events <= 0 || (events & POLLOUT) == 0) {
                return false;  // time-out, hang-up or failure
            }
            const ssize_t n = ::write(fd, bytes + *written, size - *written);
            if (n > 0) {
                *written += static_cast<DWORD>(n);
            } else if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
                return false;
            }
        }
        return true;
    }

    bool QueryDeviceId(void* buffer, DWORD size, DWORD* got) override {
        *got = 0;
        const int fd = fd_.load();
        if (fd < 0) {
            return false;
        }
        unsigned char answer[kDeviceIdBufferSize] = {};
        if (ioctl(fd, DeviceIdRequest(sizeof answer), answer) < 0) {
            return false;
        }
        *got = static_cast<DWORD>(ExtractDeviceId(answer, sizeof answer, buffer, size));
        return true;
    }

    void Close() override {
        const int fd = fd_.exchange(-1);
        if (fd >= 0) {
            ::close(fd);
        }
    }

private:
    std::atomic<int> fd_;
};

}  // namespace

std::shared_ptr<Device> OpenLinuxDevice(const char* path) {
    if (path == nullptr || path[0] == '\0') {
        return nullptr;
    }
    int fd;
    do {
        fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        DebugTrace("device %s: open failed, errno %d\n", path, errno);
        return nullptr;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
        DebugTrace("device %s: not a character device\n", path);
        ::close(fd);
        return nullptr;
    }
    // An advisory lock for as long as the device is open: a second program
    // that opens it too (a device that does not refuse a second opener)
    // would take the other's replies and pages.
    int locked;
    do {
        locked = flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0 && errno == EWOULDBLOCK) {
        DebugTrace("device %s: another program holds it (advisory lock)\n", path);
        ::close(fd);
        return nullptr;
    }
    try {
        return std::make_shared<LinuxDevice>(fd);
    } catch (...) {
        ::close(fd);
        return nullptr;
    }
}

}  // namespace qm::platform::detail
