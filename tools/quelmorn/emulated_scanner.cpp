/*
 * Puts the software scanner behind --emulate in place and removes it again, turning exceptions
 * from the emulator library into a false return with the reason in `problem`.
 */
#include <exception>
#include <memory>

#include "emulated_scanner.h"
#include "options.h"

namespace qmtool {

bool InstallEmulatedScanner(const DeviceOptions& device, std::string* problem) {
    try {
        qm::emulator::DocumentStore store;
        // Without page files the emulated scanner holds the library's sample document.
        if (device.pages.empty()) {
            store = qm::emulator::DocumentStore::WithSampleDocument();
        } else {
            qm::emulator::FileOptions options;
            // A storeCoding of 0 means none was chosen and leaves the default of FileOptions.
            if (device.storeCoding != 0) options.coding = static_cast<qm::emulator::Coding>(device.storeCoding);
            store = qm::emulator::DocumentStore::WithImages(device.pages, options, device.resolution);
        }
        // The emulator registers itself (its open and printer faults with it).
        qm::emulator::InstallDevice(std::make_shared<qm::emulator::EmulatedDevice>(std::move(store), device.config));
        return true;
    } catch (const std::exception& e) {
        *problem = e.what();
        return false;
    }
}

bool ParseEmulatorFaults(const std::string& text, qm::emulator::DeviceConfig* config, std::string* problem) {
    try {
        // ParseFaultList reports bad text by its return value; the catch covers what it throws.
        return qm::emulator::ParseFaultList(text, config, problem);
    } catch (const std::exception& e) {
        *problem = e.what();
        return false;
    }
}

void UninstallEmulatedScanner() { qm::emulator::UninstallDevice(); }

}  // namespace qmtool
