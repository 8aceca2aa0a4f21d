// Command-line options shared by the subcommands that talk to the scanner.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "emulator/device.h"

namespace qmtool {

enum class OutputFormat { Png, Tiff, Pbm, Bmp, Pdf };
const char* FormatExtension(OutputFormat format);
// TIFF and PDF hold all pages in one file.
bool IsMultiPage(OutputFormat format);

// Where the device comes from: the emulated scanner (with its store and its
// faults), the Linux character device, or none named.
struct DeviceOptions {
    bool emulate = false;             // the emulated scanner serves the commands
    std::vector<std::string> pages;   // --emulate PAGE ...: stored as box 1, file 1 and in the feeder
    std::string devicePath;           // --device PATH, else QUELMORN_DEVICE
    int storeCoding = 0;              // coding the given pages are stored in (0: MMR)
    int resolution = 0;               // resolution code the given pages are stored with
    qm::emulator::DeviceConfig config;
    bool Named() const { return emulate || !devicePath.empty(); }
};

enum class OutputKind { None, Dir, Batch, File };

struct OutputOptions {
    OutputKind kind = OutputKind::None;
    std::string target;  // the directory, the --batch pattern or the -o file
    OutputFormat format = OutputFormat::Png;
    bool overwrite = false;
};

struct ToolOptions {
    DeviceOptions device;
    bool fromStore = false;  // --box or --file: a stored file (FILESTART), else the feeder (START)
    int box = 1;
    int file = 1;
    int page = 1;
    int coding = 0;  // asked of the device: 0 the file's own, 1 MH, 2 MR, 3 MMR
    bool resume = false;
    bool quiet = false;
    OutputOptions output;
    bool help = false;
};

// The options a subcommand takes besides the device options and --help.
enum Accept : unsigned {
    kAcceptBoxFile = 1u << 0,     // --box N --file N
    kAcceptPage = 1u << 1,        // --page N
    kAcceptCoding = 1u << 2,      // --coding mh|mr|mmr
    kAcceptResolution = 1u << 3,  // --resolution DPI
    kAcceptOutput = 1u << 4,      // --format, --out, --batch, -o, --overwrite, --quiet
    kAcceptResume = 1u << 5,      // --resume
};

// Splits "--name=value" into the name and the value (GNU long options).
// `attached` tells whether there was a value.
void SplitLongOption(const std::string& arg, std::string* name, std::string* value, bool* attached);

// Parses the arguments of a subcommand. False with `problem` set on a usage
// error. The device: --emulate, else --device, else QUELMORN_DEVICE from the
// environment (set but empty counts as not set), else none.
bool ParseToolOptions(const std::vector<std::string>& args, unsigned accept, ToolOptions* out,
                      std::string* problem);

// A whole number in [low, high]; false for anything else.
bool ParseNumber(const std::string& text, long low, long high, long* out);
// 200, 300, 400 or 600 dots per inch as the resolution code 0..3; -1 else.
int ResolutionCode(const std::string& dpi);

// The line for a command that needs a device when none is named.
extern const char* const kNoDeviceLine;
extern const char* const kDeviceOptionsHelp;
extern const char* const kOutputOptionsHelp;
extern const char* const kTestingHelp;

}  // namespace qmtool
