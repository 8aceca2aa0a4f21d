// quelmorn serve: shares the scanner with phones, tablets and computers that
// scan driverless over eSCL (AirScan), announced by DNS-SD where an Avahi
// daemon runs. The server itself is the serve library; this file reads the
// options, readies the device and gives the server the tool's page writers.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "host/devices.h"
#include "image_writers.h"
#include "options.h"
#include "output_file.h"
#include "serve/announce.h"
#include "serve/host_link.h"
#include "serve/http_server.h"
#include "serve/scanner.h"
#include "system.h"
#include "tool_host.h"

namespace qmtool {

namespace {

// The default address in this text is repeated as a literal in RunServe; change the two together.
const char* const kServeUsage =
    "usage: quelmorn serve (--device PATH | --emulate [PAGE ...]) [--listen ADDR:PORT ...]\n"
    "                      [--allow CIDR ...] [--no-announce] [--resolution DPI]\n"
    "\n"
    "Shares the scanner's document feeder over eSCL (AirScan, Mopria scan) with\n"
    "phones, tablets, macOS, ChromeOS, Windows and sane-airscan, until SIGINT or\n"
    "SIGTERM. One line per job goes to standard error.\n"
    "\n"
    "  --listen ADDR:PORT  the address to serve on (default 127.0.0.1:8090, this\n"
    "                      machine only); IPv6 as [ADDR]:PORT; may be repeated.\n"
    "                      0.0.0.0:8090 or [::]:8090 opens it to every network\n"
    "                      the machine is on\n"
    "  --allow CIDR        serve only clients in this network (192.168.1.0/24,\n"
    "                      fd00::/8); may be repeated; others get 403\n"
    "  --no-announce       do not announce the scanner by DNS-SD (_uscan._tcp)\n"
    "  --resolution DPI    200, 300, 400 or 600: the resolution the pages given to\n"
    "                      --emulate are stored with (default 200)\n"
    "  --help              this text\n"
    "\n"
    "Exit status: 0 after SIGINT or SIGTERM; 1 an address cannot be listened on\n"
    "or a file cannot be read; 2 usage error; 3 no device named.\n";

int UsageError(const char* command, const std::string& problem) {
    std::fprintf(stderr, "quelmorn %s: %s (see quelmorn %s --help)\n", command, problem.c_str(), command);
    return kExitUsage;
}

// The rows of a page the server hands over.
class PageRows final : public RowSource {
public:
    // Only a reference is kept, so the page must outlive this object. Rows are handed out once,
    // from top to bottom, with no way back: each encoding needs a PageRows of its own.
    explicit PageRows(const qm::serve::ScanPage& page) : page_(page) {}
    int Width() const override { return page_.width; }
    int Height() const override { return page_.height; }
    int Resolution() const override { return ResolutionCode(std::to_string(page_.dpi)); }
    bool NextRow(std::uint8_t* row) override {
        if (next_ >= page_.height) return false;
        const std::size_t stride = page_.Stride();
        // The caller's buffer must hold Stride() bytes. The row number is widened before the
        // multiplication, so the offset is not computed in int: with a stride of 216, row 2 is
        // copied from bytes 432 to 647.
        std::copy_n(page_.bits.data() + static_cast<std::size_t>(next_) * stride, stride, row);
        ++next_;
        return true;
    }

private:
    const qm::serve::ScanPage& page_;
    int next_ = 0;
};

// Takes the size from the position at the end of the file, then goes back to the start and reads
// everything in one go. The flush comes first so that a failed write of buffered data is noticed
// here. An empty file succeeds and gives an empty string.
bool ReadBack(std::FILE* file, std::string* bytes, std::string* problem) {
    if (std::fflush(file) != 0 || std::fseek(file, 0, SEEK_END) != 0) {
        *problem = "the page cannot be read back";
        return false;
    }
    const long size = std::ftell(file);
    if (size < 0 || std::fseek(file, 0, SEEK_SET) != 0) {
        *problem = "the page cannot be read back";
        return false;
    }
    bytes->resize(static_cast<std::size_t>(size));
    if (size > 0 && std::fread(bytes->data(), 1, bytes->size(), file) != bytes->size()) {
        *problem = "the page cannot be read back";
        return false;
    }
    return true;
}

// Lets unique_ptr close the stream on every way out of EncodePage; closing a tmpfile() stream also
// removes the file. unique_ptr does not call this for a null pointer.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// The page in the format asked for, made by the tool's writers in a file of
// the run's folder that nobody else can open and that goes at once.
bool EncodePage(const qm::serve::ScanPage& page, const qm::serve::ScanSettings& settings, std::string* bytes,
                std::string* problem) {
    using qm::serve::ColorMode;
    using qm::serve::DocumentFormat;
    std::unique_ptr<std::FILE, FileCloser> out(std::tmpfile());
    if (!out) {
        *problem = "no temporary file: " + SystemReason(errno);
        return false;
    }
    PageRows rows(page);
    bool ok = false;
    // Only PNG looks at the colour setting; JPEG is written grey and PDF takes the coded page
    // whatever was asked. `rows` can be read once, which is enough because a single case runs.
    switch (settings.format) {
        case DocumentFormat::kJpeg: ok = WriteJpegGrey(rows, out.get()); break;
        case DocumentFormat::kPng:
            ok = settings.color == ColorMode::kGrayscale8 ? WritePngGrey(rows, out.get()) : WritePng(rows, out.get());
            break;
        case DocumentFormat::kPdf: {
            // The page coded with T.6 in a TIFF first, whose strip the PDF takes.
            const std::string dir = MakeWorkDir(problem);
            if (dir.empty()) return false;
            OutputFile tiff;
            if (!tiff.Create(dir + "/serve-page.tiff", problem)) return false;
            TiffWriter writer;
            std::vector<CodedPage> coded;
            // The steps depend on each other and stop at the first failure: the TIFF must be
            // finished before its coded pages can be read, and WritePdf opens it again by its
            // path. It may therefore be discarded only after this chain.
            ok = writer.Open(tiff.Descriptor(), tiff.TemporaryPath()) && writer.AddPage(rows) && writer.Finish() &&
                 ReadCodedPages(tiff.Descriptor(), &coded) && WritePdf(tiff.TemporaryPath(), coded, out.get(), problem);
            tiff.Discard();
            break;
        }
    }
    if (!ok) {
        // Most writers here report just true or false, so the system's last error supplies the
        // reason unless a step has already put a better one in `problem`.
        if (problem->empty()) *problem = "the page cannot be written: " + SystemReason(errno);
        return false;
    }
    return ReadBack(out.get(), bytes, problem);
}

// Control characters out of a line for the terminal.
std::string Printable(const std::string& line) {
    std::string out;
    for (const char c : line.substr(0, 1000)) {
        out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
    }
    return out;
}

// The whole line goes out in one fwrite call, so that lines from callers on different threads do
// not mix. The host link, scanner, HTTP server and announcer all get this function for their
// messages.
void LogLine(const std::string& line) {
    const std::string text = "quelmorn serve: " + Printable(line) + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
}

// A stable name of the device for its UUID: maker, model and serial number.
qm::serve::DeviceDescription Describe(const DeviceOptions& device) {
    qm::serve::DeviceDescription d;
    const std::string raw = device.emulate ? device.config.deviceId : qm::host::ReadDeviceId(device.devicePath);
    // A silent device is only a warning, so the server can be started before the scanner is
    // switched on.
    if (raw.empty()) {
        LogLine("warning: " + device.devicePath +
                " does not answer now (off, unplugged or busy printing); each scan tries it again");
    }
    const qm::host::DeviceId id = qm::host::ParseDeviceId(raw);
    d.makeAndModel = id.manufacturer.empty() && id.model.empty() ? "quelmorn scanner"
                                                                 : id.manufacturer + " " + id.model;
    if (device.emulate) d.makeAndModel += " (emulated)";
    d.serial = id.serial;
    // The newlines keep the parts apart: "AB" with "C" and "A" with "BC" give different names.
    // Without a serial number the device path takes its place, which tells two scanners of one
    // model apart but ties the UUID to the path.
    d.uuid = qm::serve::StableUuid(id.manufacturer + "\n" + id.model + "\n" +
                                   (id.serial.empty() ? (device.emulate ? "emulated" : device.devicePath) : id.serial));
    d.resolutions = {200, 300, 400, 600};
    return d;
}

}  // namespace

// Picks out the options only serve knows and leaves the rest to the common parser. Then it builds
// the scanner, the server on top of it and the announcer last, waits for a signal and takes them
// down in reverse.
int RunServe(const std::vector<std::string>& args) {
    std::vector<std::string> rest;
    std::vector<qm::serve::ListenAddress> listen;
    std::vector<qm::serve::Network> allow;
    bool announce = true;
    std::string problem;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name;
        std::string value;
        bool attached = false;
        SplitLongOption(args[i], &name, &value, &attached);
        if (name != "--listen" && name != "--allow" && name != "--no-announce") {
            // The argument is passed on unsplit and in its old place. A value standing in the next
            // argument follows in the next round, so "--device PATH" reaches the common parser as
            // the same two arguments.
            rest.push_back(args[i]);
            continue;
        }
        if (name == "--no-announce") {
            if (attached) return UsageError("serve", "--no-announce takes no value");
            announce = false;
            continue;
        }
        if (!attached) {
            if (i + 1 >= args.size()) return UsageError("serve", name + " needs a value");
            // Takes the next argument as the value whatever it looks like, and moves the index so
            // that the loop does not read it again as an option.
            value = args[++i];
        }
        if (name == "--listen") {
            qm::serve::ListenAddress address;
            if (!qm::serve::ParseListen(value, &address, &problem))
                return UsageError("serve", "--listen '" + Printable(value) + "': " + problem);
            listen.push_back(address);
        } else {
            qm::serve::Network network;
            if (!qm::serve::ParseNetwork(value, &network, &problem))
                return UsageError("serve", "--allow '" + Printable(value) + "': " + problem);
            allow.push_back(network);
        }
    }
    ToolOptions opt;
    // Help is handled only after this parse, so a bad --listen or --allow value is reported even
    // when --help is given too.
    if (!ParseToolOptions(rest, kAcceptResolution, &opt, &problem)) return UsageError("serve", problem);
    if (opt.help) {
        std::printf("%s\n%s%s", kServeUsage, kDeviceOptionsHelp, kTestingHelp);
        return kExitOk;
    }
    // The default applies only when no --listen was given; a single address from the user replaces
    // it instead of adding to it.
    if (listen.empty()) {
        qm::serve::ListenAddress loopback;
        qm::serve::ParseListen("127.0.0.1:8090", &loopback, &problem);
        listen.push_back(loopback);
    }
    // Here a signal only sets a flag, which the loop at the end polls every 100 ms, so the
    // shutdown steps after it run in the normal way.
    CatchSignalsToFlag();
    ToolHost host("serve", false);
    qm::host::DeviceChoice choice;
    if (const int status = host.Prepare(opt.device, &choice); status != kExitOk) return status;

    qm::serve::ScannerOptions scannerOptions;
    scannerOptions.device = Describe(opt.device);
    scannerOptions.jobTimeoutMs = 60000;
    // The server is given a reference to this scanner, so the scanner must be made before it and
    // released only after server.Stop().
    auto scanner = std::make_unique<qm::serve::Scanner>(qm::serve::MakeHostLink(choice, LogLine), EncodePage,
                                                        scannerOptions, LogLine);
    qm::serve::ServerOptions serverOptions;
    serverOptions.listen = listen;
    serverOptions.allow = allow;
    qm::serve::HttpServer server(*scanner, serverOptions, LogLine);
    if (!server.Start(&problem)) {
        host.Error(problem);
        return kExitFileError;
    }
    bool everyLoopback = true;
    for (const qm::serve::ListenAddress& bound : server.Bound()) {
        const bool loopback = bound.address.Loopback();
        everyLoopback = everyLoopback && loopback;
        LogLine("listening on http://" + bound.Text() + "/eSCL" +
                (loopback ? " (this machine only)"
                 : bound.address.Unspecified()
                     ? "; the scanner is now reachable from every network this machine is on"
                     : "; the scanner is now reachable from that network") +
                (allow.empty() ? "" : " (clients of the --allow networks only)"));
    }
    std::unique_ptr<qm::serve::Announcer> announcer;
    if (!announce) {
        LogLine("DNS-SD: not announced (--no-announce)");
    } else if (everyLoopback) {
        LogLine("DNS-SD: not announced: the server listens on this machine only");
    } else {
        qm::serve::Announcement what;
        what.name = scannerOptions.device.makeAndModel;
        what.port = server.Bound().front().port;
        for (const qm::serve::ListenAddress& bound : server.Bound()) {
            if (!bound.address.Loopback()) {
                what.port = bound.port;
                break;
            }
        }
        what.txt = qm::serve::ScannerTxt(scannerOptions.device.makeAndModel, scannerOptions.device.uuid);
        announcer = std::make_unique<qm::serve::Announcer>();
        announcer->Start(what, LogLine);
    }
    while (!Interrupted()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    LogLine("stopping");
    // The announcement goes first, so that no new client is sent to a server about to stop. The
    // server stops before the scanner it refers to is destroyed. Without an announcer the reset
    // does nothing.
    announcer.reset();
    server.Stop();
    scanner.reset();
    host.Close();
    return kExitOk;
}

}  // namespace qmtool
