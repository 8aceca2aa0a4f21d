// One transfer of pages from the device: a scan of the feeder (START), a
// stored file (FILESTART), one stored page (PAGESTART) or the rest of a scan
// after a paper jam (TREATERROR 1). A Session makes it; the host drives it.
//
// Its course is an explicit state machine (TransferState), moved only by the
// events of TransferEvent through one table (NextTransferState). The
// library's messages, its reports and its page-ready event are read in one
// step of WaitFor() at a time; a page is taken from the library in one place
// (the session's drain step), also while a cancel or a reset throws pages
// away.
//
// A page the library could not decode comes as a Page without a BMP
// (Decoded() false) and counts in UndecodedPages(): the transfer goes on.
// A host reports it as its own outcome (the tool: exit status 11).
//
// Threads: every member but RequestCancel() is called on the thread that
// drives the session. RequestCancel() is safe from any thread and from a
// signal handler: it sets an atomic flag, which the driving thread reads
// within one wait slice (kWaitSliceMs) and acts on in one place, sending
// CANCEL and putting the library back to idle; the connection stays open.
//
// Two ways to drive it:
//  - blocking: NextPage() until it returns nullopt (the transfer is done) or
//    throws Error;
//  - polling, for a host that must not block (a SANE backend returning from
//    sane_start as soon as a page is known, a server's event loop):
//    WaitFor(deadline) or Poll() returns the state reached; kPageReady means
//    TakePage() has a page; kStarting and kBetweenPages mean "waiting for
//    the next page", kReceiving "a page is on its way" (call again); kDone,
//    kIdle, kFailed and kJammed end the waiting (Failure() says why for
//    the last two and for a cancel, which ends in kIdle). A cancel request
//    is acted on by the next WaitFor() or Poll(), in any state.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "host/error.h"
#include "host/page.h"
#include "quelmorn/platform.h"

namespace qm::host {

class Session;

enum class TransferState {
    kIdle,          // no transfer, or one cancelled: the device is idle
    kStarting,      // the start command went out; nothing of a page has come yet
    kReceiving,     // a page's record came: its image data is arriving
    kPageReady,     // a page is delivered and waits for TakePage()
    kBetweenPages,  // a page was taken; the next one is awaited
    kJammed,        // a sheet jammed: Resume() or GiveUp()
    kCancelling,    // CANCEL is on its way (seen only inside the transfer)
    kDone,          // every page came; the device ended the transfer normally
    kFailed,        // the transfer stopped: Failure() says why
};
inline constexpr int kTransferStateCount = 9;

enum class TransferEvent {
    kStart,         // the start command was accepted (START, FILESTART, PAGESTART, TREATERROR 1)
    kPageBegins,    // the device's record of a page (progress message 1)
    kPage,          // a page was delivered (decoded or not)
    kPageTaken,     // the host took the delivered page
    kLastPage,      // the last page is taken and the device ended the transfer
    kJam,           // the device stopped at a jammed sheet
    kFeederEmpty,   // no sheet in the feeder
    kWatchdog,      // no data from the device for 20 s
    kEnded,         // the device ended the transfer early (any other status)
    kCancel,        // a cancel request reached the driving thread
    kIdleAgain,     // CANCEL is answered and the library is back to idle
    kClose,         // the connection is closing
    kWriteFailure,  // the host's output or a file of the library could not be written
    kResume,        // TREATERROR 1 after a jam
};
inline constexpr int kTransferEventCount = 14;

const char* TransferStateName(TransferState state);
const char* TransferEventName(TransferEvent event);

// The transition table: the state an event leads to from `state`. An event
// the state does not expect leaves it as it is.
TransferState NextTransferState(TransferState state, TransferEvent event);

class Transfer {
public:
    // How long one wait for the library lasts, at most (also the delay of a
    // cancel request).
    static constexpr unsigned kWaitSliceMs = 20;

    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    TransferState State() const { return state_; }
    // Why the transfer stopped (kFailed, kJammed, or kIdle after a cancel).
    const std::optional<Error>& Failure() const { return failure_; }

    // Follows the library until a state that needs the host (kPageReady, or
    // an end state) or until `deadline`; returns the state.
    TransferState WaitFor(std::chrono::steady_clock::time_point deadline);
    // One look without waiting.
    TransferState Poll() { return WaitFor(std::chrono::steady_clock::time_point::min()); }
    // In kPageReady: the page, which is the caller's now (the library goes on
    // with the next one); nullopt in any other state.
    std::optional<Page> TakePage();

    // The next page; nullopt once the transfer is done (or there is none).
    // Throws the Error of a failure, a jam or a cancel.
    std::optional<Page> NextPage();

    // Safe from any thread and from a signal handler.
    void RequestCancel() noexcept;
    // Cancels now on the driving thread: CANCEL (or TREATERROR 0 for a
    // jam), the library back to idle, the state kIdle. Does nothing when no
    // transfer runs.
    void Cancel();
    // Stops the transfer because the host cannot go on (its output failed):
    // CANCEL as Cancel() does, then kFailed with `why`.
    void Abort(const Error& why);
    // In kJammed: TREATERROR 1, the scan goes on with the sheet that jammed,
    // pages numbered on. Throws Error when the device refuses.
    void Resume();
    // In kJammed: TREATERROR 0, the rest of the scan is given up (kIdle).
    void GiveUp();

    // Pages of the transfer as far as known (0: unknown), pages taken so
    // far, gaps in the image data and pages that could not be decoded.
    int Total() const { return total_; }
    int Taken() const { return taken_; }
    int LostPacketReports() const { return lostPackets_; }
    int UndecodedPages() const { return undecoded_; }
    // True while a transfer runs (neither idle, done nor failed).
    bool Active() const;
    // The first local file the library reported it could not make, write or
    // read during this transfer (kLocalFile, with its path and errno): the
    // page concerned was lost, the others came.
    const std::optional<Error>& LocalFailure() const { return localFailure_; }

private:
    friend class Session;
    enum class Source { kNone, kFeeder, kFile, kPreview, kFollow };

    explicit Transfer(Session& session) : session_(session) {}
    // A new transfer of `source`: every count and flag back to its start.
    void Begin(Source source, int total, int box, int file, int trueWidth);
    void Apply(TransferEvent event);
    // Fails with `error` (the transfer already stopped on the device's side).
    void Stop(TransferEvent event, Error error);
    // Puts the device back to idle from a running transfer, through
    // kCancelling by `event`: TREATERROR 0 for a jam, else CANCEL.
    void StopOnDevice(TransferEvent event);
    // CANCEL, the page handshake kept going meanwhile, then the library reset.
    void SendCancel();
    void HandleMain(const MSG& msg);
    void HandleProgress(const MSG& msg);
    void Pump();
    // One slice of waiting for the library; true when the state changed.
    bool Step(unsigned waitMs);
    // After the last page; true once the device's closing status came or
    // its time ran out (then kDone).
    bool AwaitTransferEnd(unsigned waitMs);
    void OnClose();
    void OnReport(const qm::platform::LibraryReport& report);
    Error JamError() const;
    // The page being delivered, numbered `number`, with what its record told.
    Page Delivered(int number, std::string path);
    void ForgetRecord();

    Session& session_;
    TransferState state_ = TransferState::kIdle;
    std::optional<Error> failure_;
    Source source_ = Source::kNone;
    std::optional<Page> ready_;
    int total_ = 0;
    int box_ = 0;
    int file_ = 0;
    int taken_ = 0;
    int trueWidth_ = 0;
    int previewPage_ = 1;  // the number a preview page is given
    bool over_ = false;  // the device's closing status came
    int scanStatus_ = 0;
    int scanDetail_ = 0;
    bool watchdog_ = false;
    bool feederEmpty_ = false;
    HGLOBAL previewBlock_ = nullptr;
    bool previewArrived_ = false;
    int lostPackets_ = 0;
    int undecoded_ = 0;
    int recordWidth_ = 0;  // the last decoded page's width from its record (0: none)
    int recordDpi_ = 0;    // and its resolution in dpi (0: none)
    qm::decoder::Outcome recordOutcome_ = qm::decoder::Outcome::kNone;  // and how its decode ended
    int recordHeight_ = 0;  // and the lines announced (0: none)
    int recordRows_ = -1;   // and the lines decoded (-1: not told)
    std::optional<Error> localFailure_;
    std::optional<std::chrono::steady_clock::time_point> endBy_;  // the wait for the closing status ends
};

}  // namespace qm::host
