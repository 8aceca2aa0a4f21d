// quelmorn.conf: which devices the backend offers.
//
//   device PATH                          a character device (e.g. /dev/usb/lp0)
//   emulated [coding=mh|mr|mmr] [resolution=0-3] [faults=LIST] [time-scale=N] [PAGE ...]
//                                        the emulated scanner, holding the PBM or
//                                        TIFF pages as box 1, file 1 and in its
//                                        feeder (its sample document without pages)
//   printer QUEUE                        the CUPS queue of the printer sharing the
//                                        scanner's port (for the printer-busy check;
//                                        default: the queue whose USB URI matches the
//                                        device's IEEE 1284 ID)
//   # ...                                a comment
#pragma once

#include <istream>
#include <optional>
#include <string>
#include <vector>

namespace qm::sane {

struct EmulatedConfig {
    int coding = 0;      // 0: the emulator's default (MMR); 1 MH, 2 MR, 3 MMR
    int resolution = 0;  // 0..3 = 200, 300, 400, 600 dpi
    std::string faults;  // the emulated device's fault list (for tests)
    unsigned timeScale = 1;  // the library's clock this many times faster (for tests)
    std::vector<std::string> pages;
};

struct Config {
    std::vector<std::string> devices;
    std::optional<EmulatedConfig> emulated;
    std::string printer;  // "" : found by the device's ID
    // Where the library's trace files go (they hold the scanned pages); ""
    // traces only as the environment asks.
    std::string traceDirectory;
};

// Reads the configuration; lines that cannot be used are skipped, each with
// a line in `problems`.
Config ParseConfig(std::istream& in, std::vector<std::string>* problems);

// What this family's devices give as maker and command set in their IEEE
// 1284 device ID.
inline constexpr const char* kFamilyManufacturer = "Quelmorn";
inline constexpr const char* kFamilyCommandSet = "PJL";

// Whether a device ID's maker and command set (a list such as "PJL,PCL")
// are this family's; case and blanks around the items do not count.
bool OfThisFamily(const std::string& manufacturer, const std::string& commandSet);

// The directories SANE_CONFIG_DIR names (a trailing ':' adds the default
// one), else the default one.
std::vector<std::string> ConfigDirectories(const char* saneConfigDir, const std::string& defaultDir);

}  // namespace qm::sane
