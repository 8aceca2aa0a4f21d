// quelmorn devices: the scanners this machine has, as scanimage -L lists
// them: every USB printer-class device that answers the device-ID query, the
// configured device, and with --emulate the emulated one.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "commands.h"
#include "emulator/device.h"
#include "host/error.h"
#include "host/devices.h"
#include "options.h"
#include "quelmorn/platform.h"

namespace qmtool {

namespace {

const char* const kDevicesUsage =
    "usage: quelmorn devices [--emulate] [--device PATH]\n"
    "\n"
    "Lists the scanners found, one a line on standard output, with the maker and\n"
    "model from their IEEE 1284 device ID:\n"
    "  device '/dev/usb/lp0' is a MAKER MODEL\n"
    "It tries every /dev/usb/lp* and the configured device (--device PATH, else\n"
    "QUELMORN_DEVICE); a device that does not answer the device-ID query is no\n"
    "scanner. With none found it says \"no devices found\" on standard error.\n"
    "\n"
    "  --emulate           list the emulated scanner too (as 'emulated')\n"
    "  --device PATH       a device to try besides those found\n"
    "  --help              this text\n"
    "\n"
    "Testing:\n"
    "  QUELMORN_DEVICE_PATTERN=GLOB in the environment replaces /dev/usb/lp*\n"
    "\n"
    "Exit status: 0 (also when none is found), 2 usage error.\n";

// Joins maker and model with one space, which is left out when the maker is empty: ACME and X1
// print as "ACME X1", no maker and X1 as "X1". With both empty a fixed phrase fills in, so the
// line still reads as a sentence. The name comes from the device, so it goes through EscapedText
// before it is printed, as the path does.
void PrintDevice(const std::string& where, const qm::host::DeviceId& id) {
    std::string name = id.manufacturer;
    if (!id.model.empty()) name += (name.empty() ? "" : " ") + id.model;
    if (name.empty()) name = "scanner without a maker or model in its device ID";
    std::printf("device '%s' is a %s\n", qm::host::EscapedText(where).c_str(), qm::host::EscapedText(name).c_str());
}

}  // namespace

int RunDevices(const std::vector<std::string>& args) {
    bool emulate = false;
    std::string configured;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg;
        std::string value;
        bool attached = false;
        SplitLongOption(args[i], &arg, &value, &attached);
        if (arg == "--help" || arg == "-h") {
            std::fputs(kDevicesUsage, stdout);
            return kExitOk;
        }
        // --emulate=VALUE does not match here: it falls through to the last branch and is refused
        // as an unknown option.
        if (arg == "--emulate" && !attached) {
            emulate = true;
        } else if (arg == "--device") {
            // Only the detached form takes the next argument, whatever that looks like. A missing
            // value and an empty one (--device=) both leave value empty and end as a usage error.
            if (!attached && i + 1 < args.size()) value = args[++i];
            if (value.empty()) {
                std::fprintf(stderr, "quelmorn devices: --device needs a path (see quelmorn devices --help)\n");
                return kExitUsage;
            }
            configured = value;
        } else {
            std::fprintf(stderr, "quelmorn devices: %s '%s' (see quelmorn devices --help)\n",
                         arg.rfind("-", 0) == 0 ? "unknown option" : "unexpected argument", args[i].c_str());
            return kExitUsage;
        }
    }
    // The command line wins over the environment. With neither set, configured stays empty and the
    // separate query below is skipped.
    if (configured.empty()) {
        if (const char* env = std::getenv(qm::platform::kDeviceEnvironment)) configured = env;
    }
    // A variable that is set but empty counts as unset, so the built-in pattern applies.
    const char* pattern = std::getenv("QUELMORN_DEVICE_PATTERN");
    int listed = 0;
    bool configuredListed = false;
    for (const qm::host::FoundDevice& found :
         qm::host::DiscoverDevices(pattern != nullptr && pattern[0] != '\0' ? pattern : qm::host::kUsbPrinterPattern)) {
        PrintDevice(found.path, found.id);
        // Compared as text: a match means the configured device was already printed and must not
        // be queried and listed again below.
        configuredListed = configuredListed || found.path == configured;
        ++listed;
    }
    if (!configured.empty() && !configuredListed) {
        const std::string raw = qm::host::ReadDeviceId(configured);
        // An empty reply means no scanner. It is reported on standard error only and does not
        // change the exit status.
        if (!raw.empty()) {
            PrintDevice(configured, qm::host::ParseDeviceId(raw));
            ++listed;
        } else {
            std::fprintf(stderr, "quelmorn devices: the configured device '%s' does not open or does not answer the device-ID query\n",
                         configured.c_str());
        }
    }
    // The emulator's default device ID takes the same parser as a real one.
    if (emulate) {
        PrintDevice("emulated", qm::host::ParseDeviceId(qm::emulator::DeviceConfig{}.deviceId));
        ++listed;
    }
    std::fflush(stdout);
    // Finding nothing still exits 0; a script can tell by the empty standard output.
    if (listed == 0) std::fprintf(stderr, "no devices found\n");
    return kExitOk;
}

}  // namespace qmtool
