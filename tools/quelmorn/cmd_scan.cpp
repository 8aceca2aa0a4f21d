// quelmorn scan and quelmorn preview: scan the sheets in the feeder (START),
// go on after a paper jam (TREATERROR 1), take a stored file (FILESTART) or
// one page of it (PAGESTART), and write the pages as images.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "options.h"
#include "page_output.h"
#include "system.h"
#include "tool_host.h"

namespace qmtool {

// The extern declaration in commands.h gives this constant external linkage, so other commands can
// print it too. The numbers repeat the kExit constants of that header by hand, so a changed status
// has to be changed in both places.
const char* const kExitStatusHelp =
    "Exit status:\n"
    "  0   done\n"
    "  1   a file cannot be read or written (pages given to --emulate, an output,\n"
    "      the temporary directory); an output name exists (without --overwrite)\n"
    "  2   usage error\n"
    "  3   no device named (--device, QUELMORN_DEVICE or --emulate), or the\n"
    "      device file does not open\n"
    "  4   the device does not answer (no IEEE 1284 device ID)\n"
    "  5   the port time-outs cannot be read or set\n"
    "  6   the device did not reply to a command within about 10 s\n"
    "  7   the device is not ready or a write to it failed\n"
    "  8   the write was refused: the printer on LPT1: is busy\n"
    "  9   no data from the device for 20 s during a transfer; the pages\n"
    "      received before are kept\n"
    "  10  the device refused the command (no such box, file or page, busy,\n"
    "      nothing to resume) or ended the transfer early; pages received\n"
    "      before are kept\n"
    "  11  a page arrived but could not be decoded (the other pages are written)\n"
    "  12  the document feeder is empty\n"
    "  13  the paper jammed: the pages before the jammed sheet are kept; clear\n"
    "      the jam and run quelmorn scan --resume to go on\n"
    "  129, 130, 143  ended by SIGHUP, SIGINT (Ctrl-C) or SIGTERM: the transfer\n"
    "      is cancelled, pages already written stay, no temporary file and no\n"
    "      unfinished multi-page file is left\n"
    "Lost image data (packets missing from a page) is a warning: the page is\n"
    "written as it arrived.\n";

int UsageError(const char* command, const std::string& problem) {
    std::fprintf(stderr, "quelmorn %s: %s (see quelmorn %s --help)\n", command, problem.c_str(), command);
    return kExitUsage;
}

namespace {

const char* const kScanUsageHead =
    "usage: quelmorn scan (--device PATH | --emulate [PAGE ...])\n"
    "                     [--box N --file N | --resume] [--coding mh|mr|mmr]\n"
    "                     [--resolution DPI] [--format FORMAT] [--overwrite]\n"
    "                     [--quiet] (--out DIR | --batch PATTERN | -o FILE)\n"
    "\n"
    "Scans the sheets lying in the scanner's document feeder (START) and writes\n"
    "the pages, printing each file's path on standard output once it is\n"
    "complete. Options take their values as --name VALUE or --name=VALUE.\n"
    "\n"
    "  --box N, --file N   take a file stored in the scanner instead (FILESTART;\n"
    "                      either option alone takes box 1 or file 1)\n"
    "  --resume            go on with a scan that stopped at a paper jam, once the\n"
    "                      jam is cleared (TREATERROR 1); the pages are numbered\n"
    "                      on after those already in the output\n"
    "  --coding mh|mr|mmr  the coding asked of the device (default: the\n"
    "                      document's own); with --emulate PAGE ... also the\n"
    "                      coding the pages are stored in (default mmr)\n"
    "  --resolution DPI    200, 300, 400 or 600: the resolution the pages given to\n"
    "                      --emulate are stored with (default 200)\n"
    "  --help              this text\n"
    "\n"
    "Each page keeps its own width, as the scanner announced it (else the file\n"
    "information's); a page whose BMP does not fit that width keeps the BMP's\n"
    "padded width (a warning). A page whose coding ends before the height the\n"
    "scanner announced keeps the lines decoded, and no page more than 64 MiB\n"
    "of rows (a warning); a page whose data was damaged keeps its announced\n"
    "height, white after the damage.\n"
    "\n";

const char* const kPreviewUsageHead =
    "usage: quelmorn preview (--device PATH | --emulate [PAGE ...]) [--box N --file N]\n"
    "                        [--page N] [--coding mh|mr|mmr] [--resolution DPI]\n"
    "                        [--format FORMAT] [--overwrite] [--quiet]\n"
    "                        (--out DIR | --batch PATTERN | -o FILE)\n"
    "\n"
    "Takes one page of a stored file from the scanner (PAGESTART) and writes it\n"
    "(into DIR as page-NNN.png, NNN the page number), printing its path.\n"
    "\n"
    "  --page N            the page (default 1)\n"
    "  other options       as for quelmorn scan\n"
    "\n";

// Only the head differs between scan and preview. Help that was asked for goes to standard output,
// while UsageError writes to standard error.
void PrintUsage(const char* head) {
    for (const char* part : {head, kDeviceOptionsHelp, "\n", kOutputOptionsHelp, "\n", kExitStatusHelp, "\n",
                             kTestingHelp}) {
        std::fputs(part, stdout);
    }
}

// The mode decides which command starts the transfer, how pages are numbered and what a failure
// leaves behind. Feeder and Resume hand no FileInfo to the session, so page count and width are
// not known from it at the start.
enum class Mode { Feeder, Resume, StoredFile, Preview };

// Sends the command that starts the transfer and returns the transfer it
// began (`file` gets the file information when the command brings it), or
// null after the error line with `*status` the exit status.
qm::host::Transfer* StartTransfer(ToolHost& host, Mode mode, const ToolOptions& opt, qm::host::FileInfo* file,
                                  int* status) {
    qm::host::Session& session = host.Session();
    try {
        // The session returns a reference to the transfer and only its address is passed on, so
        // the caller must not delete it.
        switch (mode) {
            case Mode::Feeder: return &session.StartFeeder(opt.coding);
            case Mode::StoredFile: return &session.StartFile(opt.box, opt.file, opt.coding, file);
            case Mode::Preview: return &session.StartPreview(opt.box, opt.file, opt.page, opt.coding, file);
            case Mode::Resume: {
                // TREATERROR goes out as a plain command, so its reply is checked here. A result
                // word of 0 leads on to Follow; any other is thrown as a kRefused error and ends
                // in the catch below, just like an error thrown by the session itself.
                const int word = qm::host::ResultWord(session.Command(QM_CMD_TREATERROR, 1), 0);
                if (word != 0)
                    throw qm::host::Error(qm::host::ErrorKind::kRefused,
                                          "TREATERROR: the device refused: " + qm::host::DeviceResultText(word), word);
                return &session.Follow(0);
            }
        }
    } catch (const qm::host::Error& e) {
        *status = host.Fail(e);
    }
    // Reached only after the catch, since each mode returns or throws; `*status` is set by then.
    return nullptr;
}

// After TREATERROR 1 the device sends the rest of a scan that jammed, or
// nothing at all when it holds none: the command's reply carries no result,
// and the library's data watchdog is off. The watch cancels the transfer
// when no page has begun within the watchdog's time (20 s).
class ResumeWatch {
public:
    // The thread starts running inside this constructor, so all it uses must exist already.
    // Members are initialised in the order of their declaration, which is why thread_ has to stay
    // the last one.
    explicit ResumeWatch(ToolHost& host) : host_(host), thread_([this] { Run(); }) {}
    ~ResumeWatch() {
        {
            // Setting done_ under the mutex keeps the wake-up from falling between the thread's
            // test of done_ and its going to sleep. Without it the join below could last for the
            // whole time limit.
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    bool GaveUp() const { return gaveUp_.load(); }

private:
    void Run() {
        std::unique_lock lock(mutex_);
        const auto limit = std::chrono::milliseconds(20000 / host_.TimeScale());
        // wait_for returns the value of done_: true when the destructor ended the watch, false
        // when the time ran out. The limit is divided by the time scale, so a scale of 1 gives
        // 20000 ms and a scale of 10 gives 2000 ms. The page count is looked at once, when the
        // time is up; a single page begun by then leaves the transfer alone.
        if (!wake_.wait_for(lock, limit, [this] { return done_; }) && host_.PagesStarted() == 0) {
            // Set before the cancel, so that the error the cancel causes in the transfer's thread
            // already finds GaveUp() true.
            gaveUp_ = true;
            host_.Session().RequestCancel();
        }
    }

    ToolHost& host_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    // Atomic because the watch thread writes it and the transfer's thread reads it without taking
    // the mutex.
    std::atomic<bool> gaveUp_{false};
    std::thread thread_;
};

// The exit status of a transfer that failed, after its error line.
// `multiPage`: the pages go into one file, which such a failure leaves
// unfinished, so no page of it is kept.
int TransferFailure(ToolHost& host, const qm::host::Error& e, Mode mode, int firstNumber, bool multiPage) {
    const bool jam = e.Kind() == qm::host::Failure::kPaperJam;
    // Anything but a jam is worded and numbered by the host. The second argument is true only for
    // a scan into separate files, where the pages written before the failure stay.
    if (!jam) return host.Fail(e, mode != Mode::Preview && !multiPage);
    // Without a positive sheet number from the device, the jammed sheet is taken to be the one
    // after the pages received. With 3 pages taken and a first number of 5, the line names sheet 4
    // and says pages up to 7 (5 + 3 - 1) are kept.
    const int sheet = e.ScanDetail() > 0 ? e.ScanDetail() : e.PagesTaken() + 1;
    host.Error("paper jam at sheet " + std::to_string(sheet) + " of the feeder: " + std::to_string(e.PagesTaken()) +
               " page(s) before it kept" +
               (e.PagesTaken() > 0 ? " (up to page " + std::to_string(firstNumber + e.PagesTaken() - 1) + ")" : "") +
               "; clear the jam and run quelmorn scan --resume to go on");
    return kExitPaperJam;
}

// Runs both commands in a fixed order: options, output check, device, start command, pages, close,
// then finish or abandon the output. `result` carries the exit status through these steps and
// `keepDocument` says whether the output may be finished.
int Transfer(const char* command, const std::vector<std::string>& args, bool preview) {
    ToolOptions opt;
    std::string problem;
    // The two commands share all options but one: --page belongs to preview and --resume to scan.
    const unsigned accept = kAcceptBoxFile | kAcceptCoding | kAcceptResolution | kAcceptOutput |
                            (preview ? kAcceptPage : kAcceptResume);
    if (!ParseToolOptions(args, accept, &opt, &problem)) return UsageError(command, problem);
    if (opt.help) {
        PrintUsage(preview ? kPreviewUsageHead : kScanUsageHead);
        return kExitOk;
    }
    // The order of the tests is the precedence: preview first, then --resume, then a stored file,
    // and the feeder when none of them applies.
    const Mode mode = preview ? Mode::Preview
                      : opt.resume ? Mode::Resume
                      : opt.fromStore ? Mode::StoredFile
                                      : Mode::Feeder;
    CatchSignals();
    ToolHost host(command, !opt.quiet && IsTerminal(2));
    if (!opt.device.Named()) return host.Open(opt.device);  // the line saying how to name one
    // The outputs are checked before the scanner is asked for anything.
    PageOutput output(opt.output, 0, PageDigits(preview ? opt.page : 0));
    // For a resumed scan the output is told so, because its pages are numbered on after those
    // already there; FirstNumber() below gives the starting number.
    if (!output.Prepare(mode == Mode::Resume, &problem)) {
        host.Error(problem);
        return kExitFileError;
    }
    if (const int status = host.Open(opt.device); status != kExitOk) return status;

    qm::host::FileInfo file;
    int started = kExitOk;
    qm::host::Transfer* transfer = StartTransfer(host, mode, opt, &file, &started);
    if (transfer == nullptr) return started;
    // The number of pages is known beforehand only for a stored file; 0 stands for an unknown
    // total in the other modes.
    const int total = mode == Mode::StoredFile ? static_cast<int>(file.pages) : 0;
    // The output was created before the device was asked, so its layout is set again now that the
    // file information has had its chance to arrive. This must come before the first Write.
    output.SetLayout(file.width, PageDigits(preview ? opt.page : total));
    // Writes one page; false (after the error line, in `why`) when its output failed.
    auto write = [&](const qm::host::Page& page, int number, std::string* why) {
        // An undecoded page counts as handled, so the scan goes on with the next one. The loss
        // shows up after the loop through UndecodedPages().
        if (!page.Decoded()) return true;
        host.Bar().Clear();  // the page's path goes to standard output
        try {
            if (output.Write(number, page.BmpPath(), page.TrueWidth(), page.LineBound(), [&](const std::string& w) { host.Warning(w); }, why))
                return true;
        } catch (const std::exception& e) {
            *why = "page " + std::to_string(number) + ": " + e.what();
        }
        host.Error(*why);
        return false;
    };
    int result = kExitOk;
    bool keepDocument = true;
    std::unique_ptr<ResumeWatch> resumeWatch;
    try {
        if (mode == Mode::Resume) resumeWatch = std::make_unique<ResumeWatch>(host);
        host.Bar().SetTotal(total);
        // An empty result is the normal end of the transfer; a jam, a time-out or a refusal comes
        // as an exception instead.
        while (const std::optional<qm::host::Page> page = transfer->NextPage()) {
            // Page numbers within a transfer start at 1, so with a first number of 5 the third
            // page becomes 5 + 3 - 1 = 7. A preview uses the number asked for with --page.
            const int number = preview ? opt.page : output.FirstNumber() + page->Number() - 1;
            // A preview has just this one page to deliver, so a decoding failure ends it here,
            // whereas a scan carries on.
            if (preview && !page->Decoded()) {
                host.Error("page " + std::to_string(opt.page) + " arrived but could not be decoded");
                result = kExitPageFailed;
                break;
            }
            std::string why;
            if (!write(*page, number, &why)) {
                // The device may still be sending, so the transfer is ended with the reason before
                // the loop is left.
                transfer->Abort(qm::host::Error(qm::host::ErrorKind::kLocalFile, why));
                result = kExitFileError;
                break;
            }
        }
        // Tested only while the status is still 0, so an earlier file error is not replaced by the
        // milder page failure.
        if (result == kExitOk && transfer->UndecodedPages() > 0) result = kExitPageFailed;
    } catch (const qm::host::Error& e) {
        // A cancel by the watch arrives here as an ordinary error, so the watch is asked first and
        // gets its own message. A signal takes precedence, since the user then ended the run.
        if (resumeWatch && resumeWatch->GaveUp() && !Interrupted()) {
            host.Error("TREATERROR: no page came within 20 s: the scanner holds no scan stopped by a paper jam");
            result = kExitRefused;
        } else {
            result = TransferFailure(host, e, mode, output.FirstNumber(), output.MultiPage());
        }
        // The pages before a jam make a whole document; after any other
        // failure a multi-page file is not finished.
        keepDocument = result == kExitPaperJam;
    }
    host.Close();
    // A local failure found by the host outranks whatever status the transfer gave, and the
    // document is dropped with it.
    if (const int local = host.LocalFailureStatus(); local != kExitOk) {
        result = local;
        keepDocument = false;
    }
    // These cases are tested again because some do not pass through the catch: a failed page write
    // leaves the loop by break, and a signal can come at any time. A status of 11 from a scan is
    // not among them, so its decoded pages are still finished.
    if (result == kExitFileError || result == kExitWatchdog || result == kExitRefused || Interrupted()) {
        keepDocument = false;
    }
    if (!keepDocument) {
        output.Abandon();
    } else if (!output.Finish(&problem)) {
        host.Error(problem);
        // A failed Finish changes only a status of 0; after a jam, for example, the status stays
        // 13 and just the error line is added.
        if (result == kExitOk) result = kExitFileError;
    }
    // The counter is read after host.Close(), so the transfer object has to stay alive beyond the
    // closing of the host.
    if (result == kExitOk && transfer->LostPacketReports() > 0) {
        host.Warning(std::to_string(transfer->LostPacketReports()) +
                     " gap(s) in the image data; the pages were written as they arrived");
    }
    return result;
}

}  // namespace

int RunScan(const std::vector<std::string>& args) { return Transfer("scan", args, false); }

int RunPreview(const std::vector<std::string>& args) { return Transfer("preview", args, true); }

}  // namespace qmtool
