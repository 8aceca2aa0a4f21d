// Command-line options shared by the subcommands that talk to the scanner.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "emulator/device.h"

namespace qmtool {

enum class OutputFormat { Png, Tiff, Pbm, Bmp };
const char* FormatExtension(OutputFormat format);

// Where the device comes from: the emulated scanner (with its store and its
// faults) or the Linux character device.
struct DeviceOptions {
    bool emulate = false;             // the emulated scanner serves the commands
    std::vector<std::string> pages;   // --emulate PAGE ...: stored as box 1, file 1
    std::string devicePath;           // --device PATH
    int storeCoding = 0;              // coding the given pages are stored in (0: MMR)
    int resolution = 0;               // resolution code the given pages are stored with
    qm::emulator::DeviceConfig config;
};

struct ToolOptions {
    DeviceOptions device;
    int box = 1;
    int file = 1;
    int page = 1;
    int coding = 0;  // asked of the device: 0 the file's own, 1 MH, 2 MR, 3 MMR
    OutputFormat format = OutputFormat::Png;
    bool quiet = false;
    std::string outDir;
    bool help = false;
};

// The options a subcommand takes besides the device options and --help.
enum Accept : unsigned {
    kAcceptBoxFile = 1u << 0,     // --box N --file N
    kAcceptPage = 1u << 1,        // --page N
    kAcceptCoding = 1u << 2,      // --coding mh|mr|mmr
    kAcceptResolution = 1u << 3,  // --resolution 0-3
    kAcceptOutput = 1u << 4,      // --format, --out, --quiet
};

// Parses the arguments of a subcommand. False with `problem` set on a usage
// error. Decides between the emulated and the Linux device: --emulate, else
// --device, else QUELMORN_DEVICE from the environment, else the emulated one.
bool ParseToolOptions(const std::vector<std::string>& args, unsigned accept, ToolOptions* out,
                      std::string* problem);

// "drop=2:3,stall=1:4,never-answer,..." (see kDeviceOptionsHelp) into the
// emulated device's configuration.
bool ParseFaults(const std::string& text, qm::emulator::DeviceConfig* config, std::string* problem);

// A whole number in [low, high]; false for anything else.
bool ParseNumber(const std::string& text, long low, long high, long* out);

extern const char* const kDeviceOptionsHelp;
extern const char* const kTestingHelp;

}  // namespace qmtool
