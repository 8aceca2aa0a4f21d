#include "options.h"

#include <cstdlib>
#include <sstream>

#include "quelmorn/platform.h"

namespace qmtool {

const char* const kDeviceOptionsHelp =
    "Device:\n"
    "  --emulate [PAGE ...]  use the emulated scanner (the default when neither\n"
    "                        --device nor QUELMORN_DEVICE is set). With PAGE files\n"
    "                        (PBM P1/P4 or TIFF) it holds them as box 1, file 1;\n"
    "                        without, it holds the bundled sample document there\n"
    "  --device PATH         the scanner's Linux character device (for example\n"
    "                        /dev/usb/lp0); sets QUELMORN_DEVICE for the library\n";

const char* const kTestingHelp =
    "Testing (emulated scanner only):\n"
    "  --emulate-fault LIST  comma-separated faults: drop=PAGE:PACKET (that packet\n"
    "                        is never sent), stall=PAGE:PACKET (nothing after it),\n"
    "                        garbage (stray bytes between records), split=N[:N...]\n"
    "                        (reads stop short at these stream offsets),\n"
    "                        max-read=N, packet=N (coded bytes per packet),\n"
    "                        never-answer, fail-writes, fail-device-id, fail-open,\n"
    "                        busy-printer (a printer on LPT1: with jobs waiting)\n"
    "  QUELMORN_TIME_SCALE=N in the environment runs the library's clock N times\n"
    "                        faster (1..1000): its 10 s reply wait and 20 s data\n"
    "                        watchdog then take 10/N and 20/N seconds\n";

const char* FormatExtension(OutputFormat format) {
    switch (format) {
        case OutputFormat::Png: return "png";
        case OutputFormat::Tiff: return "tiff";
        case OutputFormat::Pbm: return "pbm";
        case OutputFormat::Bmp: return "bmp";
    }
    return "png";
}

bool ParseNumber(const std::string& text, long low, long high, long* out) {
    if (text.empty() || text.size() > 12) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    const long value = std::strtol(text.c_str(), nullptr, 10);
    if (value < low || value > high) return false;
    *out = value;
    return true;
}

namespace {

int CodingNumber(const std::string& text) {
    if (text == "mh") return 1;
    if (text == "mr") return 2;
    if (text == "mmr") return 3;
    return 0;
}

bool ParsePacketRef(const std::string& text, qm::emulator::PacketRef* out) {
    const auto colon = text.find(':');
    long page = 0;
    long sequence = 0;
    if (colon == std::string::npos || !ParseNumber(text.substr(0, colon), 1, 65535, &page) ||
        !ParseNumber(text.substr(colon + 1), 1, 65535, &sequence)) {
        return false;
    }
    out->page = static_cast<int>(page);
    out->sequence = static_cast<int>(sequence);
    return true;
}

std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) parts.push_back(part);
    return parts;
}

}  // namespace

bool ParseFaults(const std::string& text, qm::emulator::DeviceConfig* config, std::string* problem) {
    qm::emulator::FaultConfig& f = config->faults;
    for (const std::string& item : Split(text, ',')) {
        const auto equals = item.find('=');
        const std::string name = item.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : item.substr(equals + 1);
        const bool hasValue = equals != std::string::npos;
        bool ok = true;
        long number = 0;
        if (name == "drop" || name == "stall") {
            qm::emulator::PacketRef ref;
            ok = ParsePacketRef(value, &ref);
            (name == "drop" ? f.dropPacket : f.stallAfter) = ref;
        } else if (name == "split") {
            for (const std::string& offset : Split(value, ':')) {
                ok = ok && ParseNumber(offset, 0, 1L << 40, &number);
                f.splitAt.push_back(static_cast<std::size_t>(number));
            }
            ok = ok && !value.empty();
        } else if (name == "max-read") {
            ok = ParseNumber(value, 1, 1 << 20, &number);
            f.maxReadSize = static_cast<std::size_t>(number);
        } else if (name == "packet") {
            ok = ParseNumber(value, 1, 65000, &number);
            config->packetPayload = static_cast<std::size_t>(number);
        } else if (!hasValue && name == "garbage") {
            f.garbageBetweenRecords = true;
        } else if (!hasValue && name == "never-answer") {
            f.neverAnswer = true;
        } else if (!hasValue && name == "fail-writes") {
            f.failWrites = true;
        } else if (!hasValue && name == "fail-device-id") {
            f.failDeviceId = true;
        } else if (!hasValue && name == "fail-open") {
            f.failOpen = true;
        } else if (!hasValue && name == "busy-printer") {
            f.busyPrinter = true;
        } else {
            ok = false;
        }
        if (!ok) {
            *problem = "--emulate-fault: cannot use '" + item + "'";
            return false;
        }
    }
    return true;
}

bool ParseToolOptions(const std::vector<std::string>& args, unsigned accept, ToolOptions* out,
                      std::string* problem) {
    bool faultsGiven = false;
    bool resolutionGiven = false;
    auto needs = [&](std::size_t i, const std::string& name) {
        if (i + 1 < args.size()) return true;
        *problem = name + " needs a value";
        return false;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        long number = 0;
        if (arg == "--help" || arg == "-h") {
            out->help = true;
            return true;
        }
        if (arg == "--emulate") {
            out->device.emulate = true;
            while (i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0) out->device.pages.push_back(args[++i]);
        } else if (arg == "--device") {
            if (!needs(i, arg)) return false;
            out->device.devicePath = args[++i];
            if (out->device.devicePath.empty()) {
                *problem = "--device needs a path";
                return false;
            }
        } else if (arg == "--emulate-fault") {
            if (!needs(i, arg) || !ParseFaults(args[++i], &out->device.config, problem)) return false;
            faultsGiven = true;
        } else if ((accept & kAcceptBoxFile) && (arg == "--box" || arg == "--file")) {
            if (!needs(i, arg)) return false;
            const bool box = arg == "--box";
            if (!ParseNumber(args[++i], 1, box ? 20 : 65535, &number)) {
                *problem = box ? "--box must be a number from 1 to 20" : "--file must be a number from 1 to 65535";
                return false;
            }
            (box ? out->box : out->file) = static_cast<int>(number);
        } else if ((accept & kAcceptPage) && arg == "--page") {
            if (!needs(i, arg)) return false;
            if (!ParseNumber(args[++i], 1, 65535, &number)) {
                *problem = "--page must be a number from 1 to 65535";
                return false;
            }
            out->page = static_cast<int>(number);
        } else if ((accept & kAcceptCoding) && arg == "--coding") {
            if (!needs(i, arg)) return false;
            out->coding = CodingNumber(args[++i]);
            if (out->coding == 0) {
                *problem = "--coding must be mh, mr or mmr, not '" + args[i] + "'";
                return false;
            }
        } else if ((accept & kAcceptResolution) && arg == "--resolution") {
            if (!needs(i, arg)) return false;
            if (!ParseNumber(args[++i], 0, 3, &number)) {
                *problem = "--resolution must be 0, 1, 2 or 3";
                return false;
            }
            out->device.resolution = static_cast<int>(number);
            resolutionGiven = true;
        } else if ((accept & kAcceptOutput) && arg == "--format") {
            if (!needs(i, arg)) return false;
            const std::string& value = args[++i];
            if (value == "png") out->format = OutputFormat::Png;
            else if (value == "tiff") out->format = OutputFormat::Tiff;
            else if (value == "pbm") out->format = OutputFormat::Pbm;
            else if (value == "bmp") out->format = OutputFormat::Bmp;
            else {
                *problem = "--format must be png, tiff, pbm or bmp, not '" + value + "'";
                return false;
            }
        } else if ((accept & kAcceptOutput) && arg == "--out") {
            if (!needs(i, arg)) return false;
            out->outDir = args[++i];
        } else if ((accept & kAcceptOutput) && arg == "--quiet") {
            out->quiet = true;
        } else {
            *problem = arg.rfind("-", 0) == 0 ? "unknown option '" + arg + "'" : "unexpected argument '" + arg + "'";
            return false;
        }
    }
    DeviceOptions& device = out->device;
    if (device.emulate && !device.devicePath.empty()) {
        *problem = "--emulate and --device exclude each other";
        return false;
    }
    if (!device.emulate && device.devicePath.empty()) {
        const char* env = std::getenv(qm::platform::kDeviceEnvironment);
        if (env == nullptr || env[0] == '\0') {
            device.emulate = true;
        } else {
            device.devicePath = env;
        }
    }
    if (faultsGiven && !device.emulate) {
        *problem = "--emulate-fault needs the emulated scanner";
        return false;
    }
    if (resolutionGiven && device.pages.empty()) {
        *problem = "--resolution applies to the pages given with --emulate PAGE ...";
        return false;
    }
    device.storeCoding = out->coding;
    if ((accept & kAcceptOutput) && out->outDir.empty()) {
        *problem = "--out DIR is required";
        return false;
    }
    return true;
}

}  // namespace qmtool
