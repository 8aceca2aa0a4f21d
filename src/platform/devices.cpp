// Device handles: CreateFileA resolves a device name through the registry
// (then "\\.\DOLV1" through $QUELMORN_DEVICE), and the file calls on the
// handle are forwarded to the device.
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "device_id.h"
#include "handles.h"
#include "linux_device.h"

namespace qm::platform {

namespace {

constexpr const char* kPortDeviceName = "\\\\.\\DOLV1";
// The longest device ID taken from a device (as the printer class driver's).
constexpr DWORD kDeviceIdLimit = 1024;

// One lock serves the time-outs of all devices; like the registry, it is never destroyed, so late
// calls at exit still find it.
std::mutex& TimeoutsMutex() {
    static std::mutex* const mutex = new std::mutex;
    return *mutex;
}

// The mutex guards both maps. It is not recursive, so code that holds it must not call a factory
// or a device, which might come back to the registry.
struct Registry {
    std::mutex mutex;
    std::map<std::string, DeviceFactory> factories;
    // How many handles each opened device has; Close() runs when the last
    // one goes (a factory may hand the same device out more than once).
    std::map<Device*, std::size_t> openHandles;
};

Registry& Devices() {
    static Registry* const registry = new Registry;
    return *registry;
}

// Returns a copy, so the caller runs the factory after the lock is released. An unknown name gives
// an empty function.
DeviceFactory FindFactory(const std::string& name) {
    Registry& registry = Devices();
    std::lock_guard lock(registry.mutex);
    auto it = registry.factories.find(name);
    return it == registry.factories.end() ? DeviceFactory() : it->second;
}

// Ties a device's lifetime to its handles. The count is keyed by the raw pointer, which stays
// unique because each handle's shared_ptr keeps the device alive while its entry exists.
class DeviceHandle final : public detail::Object {
public:
    // The device must not be null; CreateFileA checks that before it builds a handle.
    explicit DeviceHandle(std::shared_ptr<Device> device) : device_(std::move(device)) {
        Registry& registry = Devices();
        std::lock_guard lock(registry.mutex);
        ++registry.openHandles[device_.get()];
    }

    ~DeviceHandle() override {
        bool last = false;
        {
            Registry& registry = Devices();
            std::lock_guard lock(registry.mutex);
            auto it = registry.openHandles.find(device_.get());
            // With two handles on one device the count goes from 2 to 1 without closing; the
            // second destructor brings it to 0, drops the entry and closes.
            if (it != registry.openHandles.end() && --it->second == 0) {
                registry.openHandles.erase(it);
                last = true;
            }
        }
        // Close() runs outside the lock, so a slow device does not block the registry and may use
        // it itself.
        if (last) {
            // An exception leaving a destructor would end the process, so it is only traced.
            try {
                device_->Close();
            } catch (...) {
                DebugTrace("device close failed\n");
            }
        }
    }

    bool ClosedByCloseHandle() const override { return true; }
    Device& device() const { return *device_; }

private:
    std::shared_ptr<Device> device_;
};

// A registered factory comes before the built-in port name, so registering that name replaces the
// real device. Names are compared exactly, case included. Null means there is no such device, or
// the factory gave none.
std::shared_ptr<Device> OpenDevice(const char* name) {
    if (DeviceFactory factory = FindFactory(name)) {
        return factory();
    }
    if (std::strcmp(name, kPortDeviceName) == 0) {
        return detail::OpenLinuxDevice(std::getenv(kDeviceEnvironment));
    }
    return nullptr;
}

}  // namespace

Device::~Device() = default;

std::shared_ptr<Device> OpenCharacterDevice(const std::string& path) { return detail::OpenLinuxDevice(path.c_str()); }

// The base versions only store and return the values under the shared lock; they apply nothing to
// a device.
bool Device::GetTimeouts(COMMTIMEOUTS* timeouts) {
    if (timeouts == nullptr) {
        return false;
    }
    std::lock_guard lock(TimeoutsMutex());
    *timeouts = timeouts_;
    return true;
}

bool Device::SetTimeouts(const COMMTIMEOUTS& timeouts) {
    std::lock_guard lock(TimeoutsMutex());
    timeouts_ = timeouts;
    return true;
}

void Device::Close() {}

// Registering a name again replaces its factory, and an empty factory removes it. Handles already
// open keep their device.
QM_PLATFORM_API void RegisterDevice(const std::string& name, DeviceFactory factory) {
    Registry& registry = Devices();
    std::lock_guard lock(registry.mutex);
    if (factory) {
        registry.factories[name] = std::move(factory);
    } else {
        registry.factories.erase(name);
    }
}

QM_PLATFORM_API void UnregisterDevice(const std::string& name) {
    Registry& registry = Devices();
    std::lock_guard lock(registry.mutex);
    registry.factories.erase(name);
}

}  // namespace qm::platform

using qm::platform::DeviceHandle;
using qm::platform::detail::Find;

namespace qm::win32 {

// Only the name counts; access, sharing and the other arguments are ignored.
QM_PLATFORM_API HANDLE CreateFileA(const char* name, DWORD /*access*/, DWORD /*share*/,
                                   void* /*security*/, DWORD /*disposition*/, DWORD /*flags*/,
                                   HANDLE /*templateFile*/) {
    if (name == nullptr) {
        return INVALID_HANDLE_VALUE;
    }
    try {
        std::shared_ptr<qm::platform::Device> device = qm::platform::OpenDevice(name);
        if (!device) {
            return INVALID_HANDLE_VALUE;
        }
        HANDLE h = qm::platform::detail::AddHandle(std::make_shared<DeviceHandle>(std::move(device)));
        // Failure is INVALID_HANDLE_VALUE here, not null, so a null from AddHandle is translated.
        return h != nullptr ? h : INVALID_HANDLE_VALUE;
    } catch (...) {
        // Factories and devices are host code that may throw; this and the calls below turn an
        // exception into their ordinary failure result.
        return INVALID_HANDLE_VALUE;
    }
}

// The count is cleared before any check, so a failed read reports 0 bytes. Overlapped requests are
// refused, as only synchronous calls are supported; a null buffer is accepted for a zero-byte
// read.
QM_PLATFORM_API BOOL ReadFile(HANDLE h, void* buffer, DWORD toRead, DWORD* read,
                              void* overlapped) {
    if (read != nullptr) {
        *read = 0;
    }
    auto handle = Find<DeviceHandle>(h);
    if (!handle || overlapped != nullptr || (buffer == nullptr && toRead != 0)) {
        return 0;
    }
    try {
        // The device writes to a local count, so a rejected value does not reach the caller.
        DWORD got = 0;
        // A device that claims more than was asked for is not believed.
        if (!handle->device().Read(buffer, toRead, &got) || got > toRead) {
            return 0;
        }
        if (read != nullptr) {
            *read = got;
        }
        return 1;
    } catch (...) {
        return 0;
    }
}

QM_PLATFORM_API BOOL WriteFile(HANDLE h, const void* buffer, DWORD toWrite, DWORD* written,
                               void* overlapped) {
    if (written != nullptr) {
        *written = 0;
    }
    auto handle = Find<DeviceHandle>(h);
    if (!handle || overlapped != nullptr || (buffer == nullptr && toWrite != 0)) {
        return 0;
    }
    try {
        DWORD count = 0;
        const bool ok = handle->device().Write(buffer, toWrite, &count);
        // Unlike ReadFile, the count is passed on even when the write fails, so the caller can see
        // how far it got. It is capped: if the device claims 120 of 100 bytes, the caller sees 100
        // and the call still fails.
        if (written != nullptr) {
            *written = count > toWrite ? toWrite : count;
        }
        return ok && count <= toWrite ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

QM_PLATFORM_API BOOL GetCommTimeouts(HANDLE h, COMMTIMEOUTS* timeouts) {
    auto handle = Find<DeviceHandle>(h);
    if (!handle || timeouts == nullptr) {
        return 0;
    }
    try {
        return handle->device().GetTimeouts(timeouts) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

// The pointer is checked here because the device takes the values by reference.
QM_PLATFORM_API BOOL SetCommTimeouts(HANDLE h, COMMTIMEOUTS* timeouts) {
    auto handle = Find<DeviceHandle>(h);
    if (!handle || timeouts == nullptr) {
        return 0;
    }
    try {
        return handle->device().SetTimeouts(*timeouts) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

QM_PLATFORM_API BOOL DeviceIoControl(HANDLE h, DWORD code, void* /*in*/, DWORD /*inSize*/,
                                     void* out, DWORD outSize, DWORD* returned,
                                     void* overlapped) {
    if (returned != nullptr) {
        *returned = 0;
    }
    auto handle = Find<DeviceHandle>(h);
    // The device ID query is the only control code answered. A null output buffer is allowed when
    // its size is 0.
    if (!handle || code != IOCTL_PAR_QUERY_DEVICE_ID || overlapped != nullptr ||
        (out == nullptr && outSize != 0)) {
        return 0;
    }
    try {
        // The whole ID is kept for the printer check; the caller gets what
        // fits its buffer.
        char id[qm::platform::kDeviceIdLimit];
        DWORD got = 0;
        // A count beyond the local buffer is refused, since the code below would read past its
        // end.
        if (!handle->device().QueryDeviceId(id, sizeof id, &got) || got > sizeof id) {
            return 0;
        }
        qm::platform::detail::RememberDeviceId(id, got);
        // A short buffer is not an error: with a 300-byte ID and room for 64, the caller gets 64
        // bytes and success, while all 300 go to RememberDeviceId.
        const DWORD copied = got < outSize ? got : outSize;
        // Skips memcpy when nothing is to be copied, as out may then be null.
        if (copied > 0) {
            std::memcpy(out, id, copied);
        }
        if (returned != nullptr) {
            *returned = copied;
        }
        return 1;
    } catch (...) {
        return 0;
    }
}

}  // namespace qm::win32
