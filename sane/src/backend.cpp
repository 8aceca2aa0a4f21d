// The SANE entry points of the quelmorn backend (sane_quelmorn_*): the
// configuration, the device list and the one open device.
#include <sane/sane.h>

#include <exception>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config.h"
#include "debug.h"
#include "host/error.h"
#include "host/devices.h"
#include "scanner.h"

// Implements the C entry points that a SANE frontend calls, with their state in one heap object,
// g_backend, which init creates and exit deletes. Listing and opening both build on ListDevices. A
// successful open stores its Scanner in Backend::open; the per-device calls check their handle
// against that pointer through AsScanner and pass the work on to the Scanner. Guarded turns
// exceptions into status codes before they reach the C caller. Init has to come first: while
// g_backend is null, the other calls return an error or null, or do nothing. No lock is taken
// here, so calls must come one at a time.
#define QM_SANE_ENTRY extern "C" __attribute__((visibility("default")))

namespace qm::sane {
namespace {

constexpr SANE_Int kBuild = 1;
constexpr const char* kEmulatedName = "emulated";

// The three containers form a chain: `list` holds pointers to elements of `devices`, whose strings
// belong to `entries`. Changing one of them alone leaves dangling pointers in what the frontend
// holds, so PublishDevices rebuilds them together. `open` is an owning raw pointer that the
// destructor does not free; close and exit delete it.
struct Backend {
    Config config;
    std::vector<DeviceEntry> entries;
    std::vector<SANE_Device> devices;  // point into `entries`
    std::vector<const SANE_Device*> list;
    Scanner* open = nullptr;  // the library holds one connection
};

Backend* g_backend = nullptr;

// The first directory with a readable quelmorn.conf decides: files are not merged, and later
// directories are not looked at. A line with a problem is reported and skipped while the rest of
// the file still counts. With no file at all the result is a default Config.
Config ReadConfig() {
    for (const std::string& dir : ConfigDirectories(std::getenv("SANE_CONFIG_DIR"), QM_SANE_DEFAULT_CONFIG_DIR)) {
        const std::string path = dir + "/quelmorn.conf";
        std::ifstream in(path);
        if (!in) continue;
        std::vector<std::string> problems;
        Config config = ParseConfig(in, &problems);
        // Said without debugging too: the user wrote the line for a reason.
        for (const std::string& problem : problems) Notice("%s: %s (line ignored)", path.c_str(), problem.c_str());
        Debug(3, "configuration from %s", path.c_str());
        return config;
    }
    Debug(3, "no quelmorn.conf: only devices found on %s", qm::host::kUsbPrinterPattern);
    return {};
}

// The path doubles as the SANE device name, so the name a frontend passes to sane_open is matched
// against it unchanged. An ID that lacks the texts still gives a usable entry: for /dev/usb/lp0
// without manufacturer and model it is "/dev/usb/lp0", "Quelmorn", "scanner".
DeviceEntry EntryFor(const std::string& path, const qm::host::DeviceId& id) {
    DeviceEntry entry;
    entry.name = path;
    entry.vendor = id.manufacturer.empty() ? "Quelmorn" : qm::host::EscapedText(id.manufacturer, 64);
    entry.model = id.model.empty() ? "scanner" : qm::host::EscapedText(id.model, 64);
    return entry;
}

// A device found on the printer class devices, if it is one of ours; a
// debug line says why it is not.
std::optional<DeviceEntry> Discovered(const std::string& path) {
    const std::string raw = qm::host::ReadDeviceId(path);
    // An empty ID does not tell why there was no answer, so the path is probed once more. The
    // probe only chooses the debug line; the device is left out in each case.
    if (raw.empty()) {
        using Kind = qm::platform::DeviceAccessReport::Kind;
        const qm::platform::DeviceAccessReport report = qm::platform::ProbeCharacterDevice(path);
        if (report.kind == Kind::kDenied) {
            Debug(1, "skipped %s: permission denied%s%s", path.c_str(),
                  report.group.empty() ? "" : "; members of group ", qm::host::EscapedText(report.group, 64).c_str());
        } else if (report.kind == Kind::kBusy) {
            Debug(1, "skipped %s: another program holds it", path.c_str());
        } else {
            Debug(3, "skipped %s: %s", path.c_str(),
                  report.kind == Kind::kOpens ? "it does not answer the device-ID query" : "it does not open");
        }
        return std::nullopt;
    }
    const qm::host::DeviceId id = qm::host::ParseDeviceId(raw);
    // Needed because the pattern matches ordinary printers too. Devices named in the configuration
    // do not pass through this test.
    if (!OfThisFamily(id.manufacturer, id.commandSet)) {
        Debug(3, "skipped %s: not a %s scanner (its device ID: manufacturer '%s', command set '%s')", path.c_str(),
              kFamilyManufacturer, qm::host::EscapedText(id.manufacturer, 64).c_str(), qm::host::EscapedText(id.commandSet, 64).c_str());
        return std::nullopt;
    }
    return EntryFor(path, id);
}

// The configured devices, then those of this family found on the USB
// printer class devices.
std::vector<DeviceEntry> ListDevices(const Config& config, const Scanner* open) {
    std::vector<DeviceEntry> entries;
    // Holds the paths already dealt with. A path goes in before its device is queried, so one that
    // is open, configured and also matched by the pattern is neither asked nor listed twice.
    std::set<std::string> seen;
    // The open device is not asked again (it is locked while open).
    if (open != nullptr && !open->Entry().emulated) {
        entries.push_back(open->Entry());
        seen.insert(open->Entry().name);
    }
    // The emulated device comes ahead of the configured and discovered ones, so when it is
    // configured, opening with an empty name selects it. An open emulated device is listed here
    // rather than by the block above, which leaves it out to avoid a double entry.
    if (config.emulated) {
        DeviceEntry entry;
        entry.name = kEmulatedName;
        entry.vendor = "Quelmorn";
        entry.model = "QM-1 (emulated)";
        entry.emulated = config.emulated;
        entries.push_back(std::move(entry));
    }
    // A device named in the configuration is the user's choice: listed
    // whatever its ID says.
    for (const std::string& path : config.devices) {
        if (seen.insert(path).second)
            entries.push_back(EntryFor(path, qm::host::ParseDeviceId(qm::host::ReadDeviceId(path))));
    }
    for (const std::string& path : qm::platform::MatchingPaths(qm::host::kUsbPrinterPattern)) {
        // A path listed in the configuration is already in `seen`, so its configured entry stands,
        // even where Discovered would have turned the device down.
        if (!seen.insert(path).second) continue;
        if (std::optional<DeviceEntry> entry = Discovered(path)) entries.push_back(std::move(*entry));
    }
    for (const DeviceEntry& entry : entries)
        Debug(3, "device %s: %s %s", entry.name.c_str(), entry.vendor.c_str(), entry.model.c_str());
    return entries;
}

// The list sane_get_devices hands out; it stays valid until the next call.
void PublishDevices(Backend& backend) {
    // The new entries are complete before the old ones are replaced: if ListDevices throws, the
    // list handed out earlier is still intact.
    backend.entries = ListDevices(backend.config, backend.open);
    backend.devices.clear();
    backend.list.clear();
    for (const DeviceEntry& entry : backend.entries) {
        backend.devices.push_back(
            SANE_Device{entry.name.c_str(), entry.vendor.c_str(), entry.model.c_str(), "multi-function peripheral"});
    }
    // A separate loop, since push_back may move the elements of `devices`; their addresses can be
    // taken only once the vector has its final size.
    for (const SANE_Device& device : backend.devices) backend.list.push_back(&device);
    // SANE device lists end with a null pointer, so with no devices the list still has this one
    // element.
    backend.list.push_back(nullptr);
}

// Compares the handle with the open Scanner before using it, without dereferencing it. Null, a
// handle from before init, or one used after close while nothing is open gives null.
Scanner* AsScanner(SANE_Handle handle) {
    return g_backend != nullptr && handle != nullptr && handle == g_backend->open ? static_cast<Scanner*>(handle)
                                                                                   : nullptr;
}

// Runs `body`, turning an escaping exception into an I/O error.
template <typename Body>
SANE_Status Guarded(const char* what, Body body) {
    // bad_alloc derives from std::exception, so its handler must stay first or running out of
    // memory would be reported as an I/O error.
    try {
        return body();
    } catch (const std::bad_alloc&) {
        Debug(1, "%s: out of memory", what);
        return SANE_STATUS_NO_MEM;
    } catch (const std::exception& e) {
        Debug(1, "%s: %s", what, e.what());
        return SANE_STATUS_IO_ERROR;
    } catch (...) {
        Debug(1, "%s failed", what);
        return SANE_STATUS_IO_ERROR;
    }
}

}  // namespace
}  // namespace qm::sane

using namespace qm::sane;

QM_SANE_ENTRY SANE_Status sane_quelmorn_init(SANE_Int* version, SANE_Auth_Callback) {
    InitDebug();
    Debug(5, "sane_init");
    // Packs major, minor 0 and build into one word; major 1 with build 1 gives 0x01000001.
    if (version != nullptr) *version = SANE_VERSION_CODE(SANE_CURRENT_MAJOR, 0, kBuild);
    return Guarded("sane_init", [] {
        // A repeated init without exit keeps the existing object, and with it an open device and
        // the published list, but reads the configuration again.
        if (g_backend == nullptr) g_backend = new Backend;
        g_backend->config = ReadConfig();
        qm::platform::SetPrinterQueue(g_backend->config.printer);
        qm::platform::SetTraceDirectory(g_backend->config.traceDirectory);
        return SANE_STATUS_GOOD;
    });
}

QM_SANE_ENTRY void sane_quelmorn_exit(void) {
    Debug(5, "sane_exit");
    Guarded("sane_exit", [] {
        if (g_backend != nullptr) {
            // The Scanner goes first, as deleting the Backend would lose the only pointer to it.
            // The published device list dies with the Backend.
            delete g_backend->open;
            delete g_backend;
            g_backend = nullptr;
        }
        return SANE_STATUS_GOOD;
    });
}

QM_SANE_ENTRY SANE_Status sane_quelmorn_get_devices(const SANE_Device*** list, SANE_Bool) {
    Debug(5, "sane_get_devices");
    if (list == nullptr || g_backend == nullptr) return SANE_STATUS_INVAL;
    return Guarded("sane_get_devices", [list] {
        PublishDevices(*g_backend);
        *list = g_backend->list.data();
        return SANE_STATUS_GOOD;
    });
}

QM_SANE_ENTRY SANE_Status sane_quelmorn_open(SANE_String_Const name, SANE_Handle* handle) {
    Debug(5, "sane_open %s", name != nullptr ? name : "(null)");
    if (handle == nullptr || g_backend == nullptr) return SANE_STATUS_INVAL;
    *handle = nullptr;
    return Guarded("sane_open", [name, handle] {
        // Checked before listing, so the null passed to ListDevices below is true: no device is
        // open that it would have to leave unasked.
        if (g_backend->open != nullptr) {
            Debug(1, "sane_open: the device is in use (one connection at a time)");
            return SANE_STATUS_DEVICE_BUSY;
        }
        // A list of its own: the one sane_get_devices gave out stays valid.
        const std::vector<DeviceEntry> entries = ListDevices(g_backend->config, nullptr);
        const std::string wanted = name != nullptr ? name : "";
        const DeviceEntry* entry = nullptr;
        for (const DeviceEntry& e : entries) {
            // An empty or null name takes the first entry, so the order set by ListDevices decides
            // the default device.
            if (wanted.empty() || e.name == wanted) {
                entry = &e;
                break;
            }
        }
        if (entry == nullptr) {
            Debug(1, "sane_open: no device '%s'", wanted.c_str());
            return SANE_STATUS_INVAL;
        }
        auto scanner = std::make_unique<Scanner>(*entry);
        // On failure the unique_ptr destroys the Scanner, and both Backend::open and the caller's
        // handle stay null, so another open can be tried.
        if (const SANE_Status status = scanner->Open(); status != SANE_STATUS_GOOD) return status;
        g_backend->open = scanner.release();
        *handle = g_backend->open;
        return SANE_STATUS_GOOD;
    });
}

QM_SANE_ENTRY void sane_quelmorn_close(SANE_Handle handle) {
    Debug(5, "sane_close");
    Guarded("sane_close", [handle] {
        if (Scanner* scanner = AsScanner(handle)) {
            // Cleared before the delete, so AsScanner no longer accepts the handle while the
            // Scanner is being destroyed.
            g_backend->open = nullptr;
            delete scanner;
        }
        return SANE_STATUS_GOOD;
    });
}

QM_SANE_ENTRY const SANE_Option_Descriptor* sane_quelmorn_get_option_descriptor(SANE_Handle handle, SANE_Int option) {
    Scanner* scanner = AsScanner(handle);
    return scanner != nullptr ? scanner->Descriptor(option) : nullptr;
}

QM_SANE_ENTRY SANE_Status sane_quelmorn_control_option(SANE_Handle handle, SANE_Int option, SANE_Action action,
                                                       void* value, SANE_Int* info) {
    Debug(5, "sane_control_option %d %d", option, static_cast<int>(action));
    Scanner* scanner = AsScanner(handle);
    if (scanner == nullptr) return SANE_STATUS_INVAL;
    return Guarded("sane_control_option", [&] { return scanner->Control(option, action, value, info); });
}

QM_SANE_ENTRY SANE_Status sane_quelmorn_get_parameters(SANE_Handle handle, SANE_Parameters* params) {
    Scanner* scanner = AsScanner(handle);
    if (scanner == nullptr) return SANE_STATUS_INVAL;
    return Guarded("sane_get_parameters", [&] { return scanner->Parameters(params); });
}

QM_SANE_ENTRY SANE_Status sane_quelmorn_start(SANE_Handle handle) {
    Debug(5, "sane_start");
    Scanner* scanner = AsScanner(handle);
    if (scanner == nullptr) return SANE_STATUS_INVAL;
    return Guarded("sane_start", [scanner] { return scanner->Start(); });
}

QM_SANE_ENTRY SANE_Status sane_quelmorn_read(SANE_Handle handle, SANE_Byte* data, SANE_Int maxLength,
                                             SANE_Int* length) {
    Scanner* scanner = AsScanner(handle);
    if (scanner == nullptr) return SANE_STATUS_INVAL;
    return Guarded("sane_read", [&] { return scanner->Read(data, maxLength, length); });
}

QM_SANE_ENTRY void sane_quelmorn_cancel(SANE_Handle handle) {
    Debug(5, "sane_cancel");
    Scanner* scanner = AsScanner(handle);
    if (scanner == nullptr) return;
    // SANE's cancel returns nothing; the status only gives Guarded its return type, and a failure
    // shows in the debug output alone.
    Guarded("sane_cancel", [scanner] {
        scanner->Cancel();
        return SANE_STATUS_GOOD;
    });
}

QM_SANE_ENTRY SANE_Status sane_quelmorn_set_io_mode(SANE_Handle handle, SANE_Bool nonBlocking) {
    Debug(5, "sane_set_io_mode %d", nonBlocking);
    Scanner* scanner = AsScanner(handle);
    if (scanner == nullptr) return SANE_STATUS_INVAL;
    return Guarded("sane_set_io_mode", [&] { return scanner->SetIoMode(nonBlocking != SANE_FALSE); });
}

QM_SANE_ENTRY SANE_Status sane_quelmorn_get_select_fd(SANE_Handle handle, SANE_Int* fd) {
    Scanner* scanner = AsScanner(handle);
    if (scanner == nullptr) return SANE_STATUS_INVAL;
    return scanner->SelectFd(fd);
}
