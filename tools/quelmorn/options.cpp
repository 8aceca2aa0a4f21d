/*
 * Turns the command line of a subcommand into ToolOptions and holds the shared help texts.
 * ParseToolOptions walks the arguments once, storing each option as it comes, and checks
 * combinations only after the loop, so the order of the options does not matter for those checks.
 * The caller's `accept` bits decide which options exist for its command. Errors come back as false
 * with a line in `problem`; nothing is printed here. Besides filling the result, the parser may
 * read the device from the environment and set the library's trace directory.
 */
#include "options.h"

#include <cstdlib>

#include "emulated_scanner.h"
#include "page_output.h"
#include "quelmorn/platform.h"
#include "tool_util.h"

namespace qmtool {

// The devices come from three places, and the line names them all; ParseToolOptions itself accepts
// a command line without a device.
const char* const kNoDeviceLine =
    "no scanner named: give --device PATH (for example /dev/usb/lp0) or set QUELMORN_DEVICE, "
    "or use --emulate for the emulated scanner (quelmorn devices lists scanners)";

const char* const kDeviceOptionsHelp =
    "Device (one is needed; nothing is written without):\n"
    "  --device PATH         the scanner's Linux character device (for example\n"
    "                        /dev/usb/lp0); else QUELMORN_DEVICE from the\n"
    "                        environment (an empty value names no device)\n"
    "  --emulate [PAGE ...]  use the emulated scanner. With PAGE files (PBM P1/P4\n"
    "                        or TIFF) it holds them in its feeder and as box 1,\n"
    "                        file 1; without, the bundled sample document\n"
    "  --trace DIR           write the library's trace files into DIR (made\n"
    "                        owner-only); they hold every byte the device sent,\n"
    "                        the scanned pages too, so tracing is off unless this,\n"
    "                        QUELMORN_TRACE_DIR or QUELMORN_DEBUG=1 asks for it\n";

const char* const kOutputOptionsHelp =
    "Output (one of --out, --batch and -o):\n"
    "  --out DIR             DIR/page-001.png, page-002.png, ... (DIR/pages.tiff,\n"
    "                        DIR/pages.pdf for the multi-page formats); DIR is\n"
    "                        made if missing\n"
    "  --batch PATTERN       one file per page named by PATTERN, which holds one\n"
    "                        %d for the page number (a width and the 0 flag may\n"
    "                        come with it: scan-%03d.png)\n"
    "  -o FILE, --output FILE  all pages in one file (pdf, tiff)\n"
    "  --format FORMAT       png, pbm, bmp (one file per page), tiff or pdf (one\n"
    "                        file); default: the extension of -o or --batch, else\n"
    "                        png. png, tiff and pdf show each page as on paper:\n"
    "                        black on white, top up, the page's own width and\n"
    "                        resolution; tiff and pdf keep the pages coded with\n"
    "                        T.6 (CCITT group 4). pbm is P4, black as 1. bmp is\n"
    "                        the library's BMP exactly as delivered (rows padded\n"
    "                        to 32 bits, 1 bits shown white by its palette:\n"
    "                        viewers show it inverted and upside down), its\n"
    "                        height the lines the page keeps\n"
    "  --overwrite           replace files of the same names (else an existing\n"
    "                        name, a link too, is refused before the scanner is\n"
    "                        asked for anything, and the old file stays)\n"
    "  --quiet               no progress bar (it is drawn on standard error only\n"
    "                        when that is a terminal)\n";

const char* const kTestingHelp =
    "Testing (emulated scanner only):\n"
    "  --emulate-fault LIST  comma-separated faults: drop=PAGE:PACKET (that packet\n"
    "                        is never sent), stall=PAGE:PACKET (nothing after it),\n"
    "                        garbage (stray bytes between records), split=N[:N...]\n"
    "                        (reads stop short at these stream offsets),\n"
    "                        max-read=N, packet=N (coded bytes per packet),\n"
    "                        jam=N (the paper jams at sheet N, 2 or more),\n"
    "                        idle-fill (reads of only 0x00 or 0xFF between and\n"
    "                        inside records), empty-feeder, never-answer,\n"
    "                        fail-writes,\n"
    "                        fail-device-id, fail-open, busy-printer (a printer\n"
    "                        on LPT1: with jobs waiting), no-page-info=PAGE,\n"
    "                        unknown-coding=PAGE (compression 7 announced),\n"
    "                        resend=PAGE (its last packet twice), bomb=PAGE\n"
    "                        (65535 x 65535 pixels announced, 1024 white lines\n"
    "                        coded), noise (a false\n"
    "                        64 KB record start before each reply), flood (unasked\n"
    "                        notices and status records whenever idle)\n"
    "  QUELMORN_TIME_SCALE=N in the environment runs the library's clock N times\n"
    "                        faster (1..1000): its 10 s reply wait and 20 s data\n"
    "                        watchdog then take 10/N and 20/N seconds\n";

const char* FormatExtension(OutputFormat format) {
    switch (format) {
        case OutputFormat::Png: return "png";
        case OutputFormat::Tiff: return "tiff";
        case OutputFormat::Pbm: return "pbm";
        case OutputFormat::Bmp: return "bmp";
        case OutputFormat::Pdf: return "pdf";
    }
    // Reached only by a value outside the enumeration; it keeps the function returning a usable
    // string.
    return "png";
}

// Decides which output options a format may go with: -o needs a multi-page format, --batch refuses
// one.
bool IsMultiPage(OutputFormat format) { return format == OutputFormat::Tiff || format == OutputFormat::Pdf; }

// Takes plain decimal digits only, so a sign, a space or a hexadecimal prefix is refused, while
// leading zeros pass: 007 is 7. Both limits are inclusive, and `out` is left alone on failure.
bool ParseNumber(const std::string& text, long low, long high, long* out) {
    // Twelve digits fit a 64-bit long, so strtol cannot overflow there; an empty text would
    // otherwise pass the digit check and count as 0.
    if (text.empty() || text.size() > 12) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    const long value = std::strtol(text.c_str(), nullptr, 10);
    if (value < low || value > high) return false;
    *out = value;
    return true;
}

// The codes run from 0 for 200 dpi to 3 for 600 dpi. As 0 is a valid code, an unknown value gives
// -1, and callers must test for a negative result.
int ResolutionCode(const std::string& dpi) {
    if (dpi == "200") return 0;
    if (dpi == "300") return 1;
    if (dpi == "400") return 2;
    if (dpi == "600") return 3;
    return -1;
}

void SplitLongOption(const std::string& arg, std::string* name, std::string* value, bool* attached) {
    // Only the first equals sign splits, so --out=a=b gives --out and a=b. An argument without two
    // leading dashes stays whole: -o=x is not split. With --box= the value is attached but empty.
    const auto equals = arg.find('=');
    *attached = arg.rfind("--", 0) == 0 && equals != std::string::npos;
    *name = *attached ? arg.substr(0, equals) : arg;
    *value = *attached ? arg.substr(equals + 1) : std::string();
}

namespace {

int CodingNumber(const std::string& text) {
    if (text == "mh") return 1;
    if (text == "mr") return 2;
    if (text == "mmr") return 3;
    // 0 is no coding, so it can serve as the sign of an unknown name.
    return 0;
}

// Compares exactly and in lower case, so --format PNG is refused; FormatOfName lowers its text
// before it calls this. Both tif and tiff name the same format, and `format` keeps its value when
// nothing matches.
bool FormatNamed(const std::string& text, OutputFormat* format) {
    static const std::pair<const char*, OutputFormat> kNames[] = {
        {"png", OutputFormat::Png}, {"tiff", OutputFormat::Tiff}, {"tif", OutputFormat::Tiff},
        {"pbm", OutputFormat::Pbm}, {"bmp", OutputFormat::Bmp},   {"pdf", OutputFormat::Pdf}};
    for (const auto& [name, value] : kNames) {
        if (text == name) {
            *format = value;
            return true;
        }
    }
    return false;
}

// The format an output name's extension says, if any.
bool FormatOfName(const std::string& path, OutputFormat* format) {
    const auto dot = path.find_last_of('.');
    const auto slash = path.find_last_of('/');
    // The dot must lie in the last path component: in scan.d/page it comes before the slash and
    // belongs to the directory, so there is no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
    std::string extension = path.substr(dot + 1);
    // Makes scan.TIF count as tif. The cast to unsigned char is needed because tolower is
    // undefined for negative values other than EOF.
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return FormatNamed(extension, format);
}

}  // namespace

// `out` is filled as the options are met, so after a false return it may hold part of them and
// should not be used. When an option that sets a single value is repeated, the last one counts.
bool ParseToolOptions(const std::vector<std::string>& args, unsigned accept, ToolOptions* out,
                      std::string* problem) {
    bool faultsGiven = false;
    // Kept aside until the combination checks after the loop have passed, because setting it
    // reaches into the library at once.
    std::string traceDirectory;
    bool resolutionGiven = false;
    bool formatGiven = false;
    // Counts uses, not kinds, so giving --out twice is refused just as --out together with -o is.
    int outputsGiven = 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg;
        std::string attachedValue;
        bool attached = false;
        SplitLongOption(args[i], &arg, &attachedValue, &attached);
        // The option's value: after '=' or the next argument.
        std::string value;
        // Stepping `i` forward consumes the next argument, so the loop does not read it as an
        // option of its own. That argument is taken as it stands, even if it begins with a dash.
        auto takeValue = [&]() {
            if (attached) {
                value = attachedValue;
                return true;
            }
            if (i + 1 < args.size()) {
                value = args[++i];
                return true;
            }
            *problem = arg + " needs a value";
            return false;
        };
        // For options that are simply on or off: something like --quiet=1 is an error instead of
        // being ignored.
        auto flag = [&]() {
            if (attached) *problem = arg + " takes no value";
            return !attached;
        };
        long number = 0;
        if (arg == "--help" || arg == "-h") {
            out->help = true;
            // Help ends the parsing at once: later arguments are not looked at and the checks
            // after the loop are skipped. An error in an earlier argument is still reported first.
            return true;
        }
        if (arg == "--emulate") {
            out->device.emulate = true;
            // Pages may come attached, as following arguments, or both. The loop below takes
            // arguments until one begins with a dash: --emulate a.pbm b.tiff --quiet takes two
            // pages. A file whose name begins with a dash can be given as ./-name.
            if (attached) out->device.pages.push_back(attachedValue);
            while (i + 1 < args.size() && args[i + 1].rfind("-", 0) != 0) out->device.pages.push_back(args[++i]);
        } else if (arg == "--device") {
            if (!takeValue()) return false;
            out->device.devicePath = value;
            if (value.empty()) {
                *problem = "--device needs a path";
                return false;
            }
        } else if (arg == "--trace") {
            if (!takeValue()) return false;
            if (value.empty()) {
                *problem = "--trace needs a directory";
                return false;
            }
            traceDirectory = value;
        } else if (arg == "--emulate-fault") {
            if (!takeValue()) return false;
            // The parser writes straight into the device's configuration and sets `problem`
            // itself, so its message is passed on unchanged.
            if (!ParseEmulatorFaults(value, &out->device.config, problem)) return false;
            faultsGiven = true;
        } else if ((accept & kAcceptBoxFile) && (arg == "--box" || arg == "--file")) {
            if (!takeValue()) return false;
            const bool box = arg == "--box";
            // The two options share this branch and differ only in the upper limit, 20 for a box
            // and 65535 for a file.
            if (!ParseNumber(value, 1, box ? 20 : 65535, &number)) {
                *problem = box ? "--box must be a number from 1 to 20" : "--file must be a number from 1 to 65535";
                return false;
            }
            (box ? out->box : out->file) = static_cast<int>(number);
            // Either option alone is enough to choose a stored file instead of the feeder.
            out->fromStore = true;
        } else if ((accept & kAcceptPage) && arg == "--page") {
            if (!takeValue()) return false;
            if (!ParseNumber(value, 1, 65535, &number)) {
                *problem = "--page must be a number from 1 to 65535";
                return false;
            }
            out->page = static_cast<int>(number);
        } else if ((accept & kAcceptCoding) && arg == "--coding") {
            if (!takeValue()) return false;
            out->coding = CodingNumber(value);
            if (out->coding == 0) {
                *problem = "--coding must be mh, mr or mmr, not '" + value + "'";
                return false;
            }
        } else if ((accept & kAcceptResolution) && arg == "--resolution") {
            if (!takeValue()) return false;
            const int code = ResolutionCode(value);
            if (code < 0) {
                *problem = "--resolution must be 200, 300, 400 or 600 (dpi), not '" + value + "'";
                return false;
            }
            out->device.resolution = code;
            resolutionGiven = true;
        } else if ((accept & kAcceptOutput) && arg == "--format") {
            if (!takeValue()) return false;
            if (!FormatNamed(value, &out->output.format)) {
                *problem = "--format must be png, tiff, pdf, pbm or bmp, not '" + value + "'";
                return false;
            }
            formatGiven = true;
        } else if ((accept & kAcceptOutput) && (arg == "--out" || arg == "--batch" || arg == "-o" || arg == "--output")) {
            if (!takeValue()) return false;
            if (value.empty()) {
                *problem = arg + " needs a name";
                return false;
            }
            // The kind and the target are stored together, so they belong to the same option even
            // before a second one is refused below.
            out->output.kind = arg == "--out" ? OutputKind::Dir : arg == "--batch" ? OutputKind::Batch : OutputKind::File;
            out->output.target = value;
            ++outputsGiven;
        } else if ((accept & kAcceptOutput) && arg == "--overwrite") {
            if (!flag()) return false;
            out->output.overwrite = true;
        } else if ((accept & kAcceptOutput) && arg == "--quiet") {
            if (!flag()) return false;
            out->quiet = true;
        } else if ((accept & kAcceptResume) && arg == "--resume") {
            if (!flag()) return false;
            out->resume = true;
        } else {
            *problem = arg.rfind("-", 0) == 0 ? "unknown option '" + arg + "'" : "unexpected argument '" + arg + "'";
            // Options that the command's `accept` bits leave out land here too, so they are
            // reported as unknown. Plain arguments are taken only as pages after --emulate or as
            // the value of an option.
            return false;
        }
    }
    DeviceOptions& device = out->device;
    if (device.emulate && !device.devicePath.empty()) {
        *problem = "--emulate and --device exclude each other";
        return false;
    }
    // The environment is asked only when the command line names no device, so --device wins over
    // it and --emulate ignores it.
    if (!device.emulate && device.devicePath.empty()) {
        const char* env = std::getenv(qm::platform::kDeviceEnvironment);
        if (env != nullptr) device.devicePath = env;  // empty: no device
    }
    // Checked after the loop so that --emulate-fault may stand before --emulate.
    if (faultsGiven && !device.emulate) {
        *problem = "--emulate-fault needs the emulated scanner";
        return false;
    }
    // Without page files there is nothing for the resolution to apply to, so it is refused rather
    // than silently dropped.
    if (resolutionGiven && device.pages.empty()) {
        *problem = "--resolution applies to the pages given with --emulate PAGE ...";
        return false;
    }
    if (out->resume && out->fromStore) {
        *problem = "--resume goes on with the feeder; it does not take --box or --file";
        return false;
    }
    // Asked for on the command line: the library traces there from its
    // first file on.
    if (!traceDirectory.empty()) qm::platform::SetTraceDirectory(traceDirectory);
    // Copied for each command, also those that do not take --coding, so the emulated scanner's
    // store and the request carry the same coding value.
    device.storeCoding = out->coding;
    // Commands that write no pages are done here. What applies to them as well, such as the trace
    // directory and the coding, must stay above this line.
    if (!(accept & kAcceptOutput)) return true;
    OutputOptions& output = out->output;
    if (outputsGiven == 0) {
        *problem = "--out DIR, --batch PATTERN or -o FILE is required";
        return false;
    }
    if (outputsGiven > 1) {
        *problem = "--out, --batch and -o exclude each other";
        return false;
    }
    // An explicit --format wins over the extension. A directory name is not looked at, so --out
    // scans.pdf does not choose PDF by itself. For the other two kinds a missing or unknown
    // extension means PNG.
    if (!formatGiven && output.kind != OutputKind::Dir && !FormatOfName(output.target, &output.format)) {
        output.format = OutputFormat::Png;
    }
    // This must follow the choice of format: -o scan has no extension, becomes PNG above and is
    // refused here, while -o scan.pdf passes.
    if (output.kind == OutputKind::File && !IsMultiPage(output.format)) {
        *problem = std::string("-o writes one file of all pages: pdf or tiff, not ") + FormatExtension(output.format) +
                   " (--batch or --out write one file per page)";
        return false;
    }
    // The reverse of the check above: --batch p-%d.tiff takes TIFF from its extension and is
    // refused, because each page is to get a file of its own.
    if (output.kind == OutputKind::Batch && IsMultiPage(output.format)) {
        *problem = std::string("--batch writes one file per page: png, pbm or bmp, not ") +
                   FormatExtension(output.format) + " (-o FILE writes all pages in one)";
        return false;
    }
    // A pattern that names no page is a usage error, found before the
    // scanner is asked for anything.
    if (BatchPattern pattern; output.kind == OutputKind::Batch && !pattern.Parse(output.target, problem)) return false;
    return true;
}

}  // namespace qmtool
