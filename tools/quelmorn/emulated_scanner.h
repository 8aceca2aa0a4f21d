// The emulated scanner, in a module of its own (emulated_scanner_module.cpp,
// libquelmorn_emulated.so): it codes its pages with libtiff and reads page
// images with libpng, so a run loads those libraries only when it emulates.
// The module hands out one table of functions; the tool loads it when
// --emulate or --emulate-fault is given.
#pragma once

#include <string>

#include "emulator/device.h"

namespace qmtool {

struct DeviceOptions;

inline constexpr int kEmulatedScannerVersion = 1;

struct EmulatedScanner {
    int version;  // kEmulatedScannerVersion of the module
    // Reads a fault list into `config` (the emulator's ParseFaultList).
    bool (*parseFaultList)(const std::string& text, qm::emulator::DeviceConfig* config, std::string* problem);
    // Fills the scanner's store (the sample document, else the pages given)
    // and registers it as the device; false with `problem` when the pages
    // cannot be held.
    bool (*install)(const DeviceOptions& device, std::string* problem);
    // Removes the registration.
    void (*uninstall)();
};

// The module's table, loaded on first use; null when it cannot be loaded,
// with the reason in `problem`.
const EmulatedScanner* LoadEmulatedScanner(std::string* problem);

}  // namespace qmtool
