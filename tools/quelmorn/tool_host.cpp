/*
 * Runs a host session for one subcommand and turns its exceptions into error lines and exit
 * statuses. Open sets up the clock, the temporary folder and, if asked for, the emulated scanner
 * before it opens the session; Close undoes these, except that the folder itself stays until the
 * destructor. The session reports back through the observer methods, which feed the progress bar.
 * Errors and warnings take the same way, so that they do not run into the bar.
 */
#include "tool_host.h"

#include <cstdlib>
#include <iterator>

#include "commands.h"
#include "emulated_scanner.h"
#include "output_file.h"
#include "system.h"

namespace qmtool {

namespace {

using qm::host::ErrorKind;

// The tool's exit status for each kind of failure (the help's list); a
// cancel ends with the signal's status when a signal caused it.
constexpr qm::host::KindStatus<int> kExitStatuses[] = {
    {ErrorKind::kNoDevice, kExitNoDevice},
    {ErrorKind::kNotAnswering, kExitNotAnswering},
    {ErrorKind::kPortTimeouts, kExitPortTimeouts},
    {ErrorKind::kResources, kExitFileError},
    {ErrorKind::kWriteFailed, kExitWriteFailed},
    {ErrorKind::kPrinterBusy, kExitPrinterBusy},
    {ErrorKind::kNoReply, kExitNoReply},
    {ErrorKind::kRefused, kExitRefused},
    {ErrorKind::kTransferEnded, kExitRefused},
    {ErrorKind::kWatchdog, kExitWatchdog},
    {ErrorKind::kCancelled, kExitInterrupted},
    {ErrorKind::kFeederEmpty, kExitFeederEmpty},
    {ErrorKind::kPaperJam, kExitPaperJam},
    {ErrorKind::kUndecodedPage, kExitPageFailed},
    {ErrorKind::kLocalFile, kExitFileError},
};
// The sizes are compared, so a new error kind needs a row in the table before this compiles.
static_assert(std::size(kExitStatuses) == std::size(qm::host::kAllErrorKinds), "every kind has its status");

}  // namespace

int ExitStatusFor(ErrorKind kind) {
    // A cancel after SIGINT gives 128 + 2 = 130; one without a signal takes the table's
    // kExitInterrupted.
    if (kind == ErrorKind::kCancelled && SignalExitStatus() != 0) return SignalExitStatus();
    return qm::host::StatusForKind(kExitStatuses, kind, kExitFileError);
}

ToolHost::ToolHost(std::string command, bool showProgress)
    : command_(std::move(command)), progress_(showProgress) {
    // The signal handler reaches the session by this address, so the object must stay where it is.
    // If a signal has already come, the session is asked to cancel at once.
    WatchInterrupt(&session_);
}

ToolHost::~ToolHost() {
    Close();
    RemoveWorkDir();  // the outputs' work files live there until the outputs are done
    // Unregistered last: while a session is watched, a signal during the closing above still gets
    // its grace period instead of ending the process at once. It must happen before session_ is
    // destroyed, as the handler would otherwise use a dead object.
    WatchInterrupt(nullptr);
}

void ToolHost::Error(const std::string& line) { progress_.Message("quelmorn " + command_ + ": " + line); }

void ToolHost::Warning(const std::string& line) { progress_.Message("quelmorn " + command_ + ": warning: " + line); }

void ToolHost::PageStarts(int, int sizeKb) {
    ++pagesStarted_;
    progress_.PageStarts(sizeKb);
}

void ToolHost::Packet(int sequence) { progress_.Packet(sequence); }

void ToolHost::PageDone(int) { progress_.PageDone(); }

// Early returns leave what was set up so far in place; the flags tell Close what to undo.
int ToolHost::Open(const DeviceOptions& device) {
    if (!device.Named()) {
        Error(kNoDeviceLine);
        return kExitNoDevice;
    }
    // An empty variable counts as unset. The clock is replaced before the session opens, so that
    // the opening already runs on scaled time.
    if (const char* scale = std::getenv("QUELMORN_TIME_SCALE"); scale != nullptr && scale[0] != '\0') {
        long value = 0;
        if (!ParseNumber(scale, 1, 1000, &value)) {
            Error("QUELMORN_TIME_SCALE must be a number from 1 to 1000");
            return kExitUsage;
        }
        timeScale_ = static_cast<unsigned>(value);
        qm::platform::SetClock(qm::host::MakeScaledClock(timeScale_));
        clockInstalled_ = true;
    }
    // The library's temporary files go to a folder of this run's own, which
    // goes with everything in it however the run ends.
    std::string problem;
    const std::string workDir = MakeWorkDir(&problem);
    if (workDir.empty()) {
        Error(problem);
        return kExitFileError;
    }
    qm::platform::SetTempDirectory(workDir);
    qm::host::DeviceChoice choice;
    if (device.emulate) {
        if (!InstallEmulatedScanner(device, &problem)) {
            Error("the emulated scanner cannot hold the pages: " + problem);
            return kExitFileError;
        }
        // Set after the installation succeeded, so Close does not remove a scanner that was never
        // installed.
        emulated_ = true;
        choice = qm::host::DeviceChoice::Registered();
    } else {
        choice = qm::host::DeviceChoice::Path(device.devicePath);
    }
    try {
        session_.Open(choice);
    } catch (const qm::host::Error& e) {
        return Fail(e);
    }
    return kExitOk;
}

// `result` may be null when the reply does not matter; on failure it is left untouched.
int ToolHost::Command(int code, int arg1, int arg2, int arg3, int arg4, CommandResult* result) {
    try {
        const CommandResult got = session_.Command(code, arg1, arg2, arg3, arg4);
        if (result != nullptr) *result = got;
        return kExitOk;
    } catch (const qm::host::Error& e) {
        return Fail(e);
    }
}

// Prints the line and returns the status, so callers can return its value directly. The page count
// appears for cancels and watchdog failures alone, and there only with `countPages`.
int ToolHost::Fail(const qm::host::Error& error, bool countPages) {
    using qm::host::Failure;
    const int pages = error.PagesTaken();
    switch (error.Kind()) {
        case Failure::kCancelled:
            Error(std::string("interrupted: ") + error.what() +
                  (countPages ? " (" + std::to_string(pages) + " page(s) kept)" : std::string()));
            break;
        case Failure::kWatchdog:
            Error(std::string(error.what()) + (countPages ? "; " + std::to_string(pages) + " page(s) kept" : ""));
            break;
        default:
            Error(error.what());
            break;
    }
    return ExitStatusFor(error.Kind());
}

// The session closes while the emulated scanner and the scaled clock are still in place, since it
// was opened on them. The flags are cleared so that the destructor's call after an explicit Close
// does not undo them twice.
void ToolHost::Close() {
    progress_.Clear();
    session_.Close();
    if (emulated_) {
        UninstallEmulatedScanner();
        emulated_ = false;
    }
    if (clockInstalled_) {
        qm::platform::SetClock(nullptr);
        clockInstalled_ = false;
    }
    qm::platform::SetTempDirectory("");
}

int ToolHost::LocalFailureStatus() {
    const std::optional<qm::host::Error>& failure = session_.Current().LocalFailure();
    // After a signal the failure is not reported, and the caller gets 0 here; the signal's own
    // status comes from SignalExitStatus.
    if (!failure || Interrupted()) return kExitOk;
    Error("a local file could not be written: " + failure->Message());
    return ExitStatusFor(failure->Kind());
}

}  // namespace qmtool
