// The emulated scanner as the tool uses it for --emulate and
// --emulate-fault: its store filled from the options and registered as the
// device.
#pragma once

#include <string>

#include "emulator/device.h"

namespace qmtool {

struct DeviceOptions;

// Reads a fault list into `config` (the emulator's ParseFaultList); false
// with `problem` naming what cannot be used.
bool ParseEmulatorFaults(const std::string& text, qm::emulator::DeviceConfig* config, std::string* problem);
// Fills the scanner's store (the sample document, else the pages given) and
// registers it as the device; false with `problem` when the pages cannot be
// held.
bool InstallEmulatedScanner(const DeviceOptions& device, std::string* problem);
// Removes the registration.
void UninstallEmulatedScanner();

}  // namespace qmtool
