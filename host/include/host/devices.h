// Finding the scanners attached to this machine, and reading what their
// IEEE 1284 device ID says about them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quelmorn/platform.h"

namespace qm::host {

// The fields of an IEEE 1284 device ID ("KEY:value;KEY:value;..."). Keys
// compare without regard to case; the long and short key forms are both read.
struct DeviceId {
    std::string manufacturer;  // MFG or MANUFACTURER
    std::string model;         // MDL or MODEL
    std::string serial;        // SN or SERIALNUMBER
    std::string commandSet;    // CMD or COMMAND SET
    std::string description;   // DES or DESCRIPTION
    std::string deviceClass;   // CLS or CLASS
    std::map<std::string, std::string> fields;  // every field, its key in upper case
};

// Reads a device ID. Fields without a colon, and bytes after a terminating
// zero, are ignored; surrounding blanks of keys and values are dropped.
DeviceId ParseDeviceId(std::string_view text);

struct FoundDevice {
    std::string path;  // the character device
    std::string rawId;
    DeviceId id;
};

// Opens the device at a path; null when it does not open.
using DeviceOpener = std::function<std::shared_ptr<qm::platform::Device>(const std::string& path)>;

inline constexpr const char* kUsbPrinterPattern = "/dev/usb/lp*";

// Every device whose path matches `pattern` that opens and answers the
// device-ID query, in path order. `open` defaults to the platform layer's
// character device. Each device is closed again before the next is tried.
std::vector<FoundDevice> DiscoverDevices(const std::string& pattern = kUsbPrinterPattern,
                                         const DeviceOpener& open = {});

// The device ID of one device; "" when it does not open or does not answer.
std::string ReadDeviceId(const std::string& path, const DeviceOpener& open = {});

}  // namespace qm::host
