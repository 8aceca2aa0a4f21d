// The device file on Windows. A name registered with RegisterDevice (test
// programs put a scripted device there) opens that device: its handle is an
// event of its own, so it can never be mistaken for a system handle, and the
// file calls on it go to the device. Every other name and handle goes to the
// system.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "quelmorn/platform.h"

namespace qm::platform {

// Stands in front of the system's file calls and diverts those that belong to a registered device.
// CreateFileA looks the name up, has the factory make a Device and files it under a fresh event
// handle; the read, write, timeout and control calls look that handle up and go to the system when
// it is not there. CloseHandle takes the entry out again. Factories and open devices share one
// mutex, which is released before a device is read, written or closed.
Device::~Device() = default;

bool Device::GetTimeouts(COMMTIMEOUTS* timeouts) {
    *timeouts = timeouts_;
    return true;
}

// The values are just kept for GetTimeouts; nothing here applies them to Read or Write.
bool Device::SetTimeouts(const COMMTIMEOUTS& timeouts) {
    timeouts_ = timeouts;
    return true;
}

void Device::Close() {}

namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, DeviceFactory> factories;
    // One device may stand under several handles, when a factory returns the same object more than
    // once.
    std::map<HANDLE, std::shared_ptr<Device>> open;
};

Registry& Devices() {
    static Registry* const registry = new Registry;
    return *registry;
}

// The factory is returned as a copy so that CreateFileA can run it without the lock; a factory
// that itself registers a name would otherwise block on the mutex.
DeviceFactory FindFactory(const char* name) {
    if (name == nullptr) return {};
    Registry& registry = Devices();
    std::lock_guard lock(registry.mutex);
    auto it = registry.factories.find(name);
    return it == registry.factories.end() ? DeviceFactory() : it->second;
}

std::shared_ptr<Device> FindDevice(HANDLE h) {
    Registry& registry = Devices();
    std::lock_guard lock(registry.mutex);
    auto it = registry.open.find(h);
    return it == registry.open.end() ? nullptr : it->second;
}

// The device's answer, with a failure turned into the system's way of saying so.
template <class Call>
BOOL Answer(Call call) {
    // A false answer and an exception end alike: ERROR_GEN_FAILURE replaces any error code the
    // device set itself.
    try {
        if (call()) return TRUE;
    } catch (...) {
        DebugTrace("device call failed\n");
    }
    ::SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
}

}  // namespace

QM_PLATFORM_API void RegisterDevice(const std::string& name, DeviceFactory factory) {
    Registry& registry = Devices();
    std::lock_guard lock(registry.mutex);
    // A second registration under the same name replaces the first; devices already open are not
    // affected.
    registry.factories[name] = std::move(factory);
}

// Windows has no character devices to scan from: the device is the port
// driver's "\\.\DOLV1" (or one registered in the process).
QM_PLATFORM_API std::shared_ptr<Device> OpenCharacterDevice(const std::string&) { return nullptr; }

QM_PLATFORM_API void UnregisterDevice(const std::string& name) {
    Registry& registry = Devices();
    std::lock_guard lock(registry.mutex);
    registry.factories.erase(name);
}

}  // namespace qm::platform

namespace qm::win32 {

using platform::Device;

HANDLE CreateFileA(const char* name, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security,
                   DWORD disposition, DWORD flags, HANDLE templateFile) {
    platform::DeviceFactory factory = platform::FindFactory(name);
    if (!factory) {
        return ::CreateFileA(name, access, share, security, disposition, flags, templateFile);
    }
    try {
        std::shared_ptr<Device> device = factory();
        if (device == nullptr) {
            ::SetLastError(ERROR_FILE_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
        // Nothing here sets this event or waits for it: it supplies a handle value that the system
        // will not give out again until it is closed.
        HANDLE h = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (h == nullptr) return INVALID_HANDLE_VALUE;
        platform::Registry& registry = platform::Devices();
        std::lock_guard lock(registry.mutex);
        registry.open[h] = std::move(device);
        return h;
    } catch (...) {
        platform::DebugTrace("device %s did not open\n", name);
        ::SetLastError(ERROR_GEN_FAILURE);
        return INVALID_HANDLE_VALUE;
    }
}

BOOL CloseHandle(HANDLE h) {
    std::shared_ptr<Device> device;
    bool last = false;
    {
        platform::Registry& registry = platform::Devices();
        std::lock_guard lock(registry.mutex);
        auto it = registry.open.find(h);
        if (it != registry.open.end()) {
            device = std::move(it->second);
            registry.open.erase(it);
            last = true;
            // Close is meant for the last handle of a shared device. With one device under two
            // handles, the first CloseHandle still finds the other entry and leaves the device
            // open; the second finds none and closes it.
            for (const auto& entry : registry.open) {
                if (entry.second == device) last = false;
            }
        }
    }
    if (device != nullptr && last) {
        try {
            device->Close();
        } catch (...) {
            platform::DebugTrace("device close failed\n");
        }
    }
    // The entry has to be out of the map by now: once closed, the value may be given out again,
    // and a stale entry would catch the new handle's calls.
    return ::CloseHandle(h);
}

BOOL ReadFile(HANDLE h, void* buffer, DWORD toRead, DWORD* read, OVERLAPPED* overlapped) {
    if (auto device = platform::FindDevice(h)) {
        // With a counter of its own the device call works when read is null, and the count is
        // reported even after a failure. The overlapped argument is not used for a device.
        DWORD got = 0;
        const BOOL ok = platform::Answer([&] { return device->Read(buffer, toRead, &got); });
        if (read != nullptr) *read = got;
        return ok;
    }
    return ::ReadFile(h, buffer, toRead, read, overlapped);
}

BOOL WriteFile(HANDLE h, const void* buffer, DWORD toWrite, DWORD* written, OVERLAPPED* overlapped) {
    if (auto device = platform::FindDevice(h)) {
        DWORD put = 0;
        const BOOL ok = platform::Answer([&] { return device->Write(buffer, toWrite, &put); });
        if (written != nullptr) *written = put;
        return ok;
    }
    return ::WriteFile(h, buffer, toWrite, written, overlapped);
}

BOOL GetCommTimeouts(HANDLE h, COMMTIMEOUTS* timeouts) {
    if (timeouts == nullptr) return FALSE;
    if (auto device = platform::FindDevice(h)) {
        return platform::Answer([&] { return device->GetTimeouts(timeouts); });
    }
    ::COMMTIMEOUTS system{};
    // On failure the caller's structure stays as it was.
    if (!::GetCommTimeouts(h, &system)) return FALSE;
    *timeouts = {system.ReadIntervalTimeout, system.ReadTotalTimeoutMultiplier,
                 system.ReadTotalTimeoutConstant, system.WriteTotalTimeoutMultiplier,
                 system.WriteTotalTimeoutConstant};
    return TRUE;
}

BOOL SetCommTimeouts(HANDLE h, COMMTIMEOUTS* timeouts) {
    if (timeouts == nullptr) return FALSE;
    if (auto device = platform::FindDevice(h)) {
        return platform::Answer([&] { return device->SetTimeouts(*timeouts); });
    }
    ::COMMTIMEOUTS system{timeouts->ReadIntervalTimeout, timeouts->ReadTotalTimeoutMultiplier,
                          timeouts->ReadTotalTimeoutConstant, timeouts->WriteTotalTimeoutMultiplier,
                          timeouts->WriteTotalTimeoutConstant};
    return ::SetCommTimeouts(h, &system);
}

BOOL DeviceIoControl(HANDLE h, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize,
                     DWORD* returned, OVERLAPPED* overlapped) {
    if (auto device = platform::FindDevice(h)) {
        DWORD got = 0;
        BOOL ok = FALSE;
        // The one control code passed to a device; another gives ERROR_INVALID_FUNCTION and a
        // count of zero.
        if (code == IOCTL_PAR_QUERY_DEVICE_ID) {
            ok = platform::Answer([&] { return device->QueryDeviceId(out, outSize, &got); });
        } else {
            ::SetLastError(ERROR_INVALID_FUNCTION);
        }
        if (returned != nullptr) *returned = got;
        return ok;
    }
    return ::DeviceIoControl(h, code, in, inSize, out, outSize, returned, overlapped);
}

}  // namespace qm::win32
