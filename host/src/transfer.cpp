/*
 * Turns the messages, page files and reports of a scan into a state, and hands its pages to the
 * host one at a time. Begin resets the members, then WaitFor or NextPage runs Step repeatedly.
 * Step drains the queues through Pump, whose handlers mostly set flags, and turns flags and
 * arrived pages into events for the transition table. A page holds the state at kPageReady until
 * TakePage, a jam at kJammed until Resume or a cancel. A failure is kept in failure_ for NextPage
 * to throw. Cancel, GiveUp and Abort go through StopOnDevice, which tells the device to stop.
 */
#include "host/transfer.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "host/session.h"
#include "path_block.h"

namespace qm::host {

namespace {

using S = TransferState;
using E = TransferEvent;

// One row of the table. A pair of state and event without a row is not an error: NextTransferState
// leaves the state as it was, so late events need no guard at the call.
struct Transition {
    S from;
    E event;
    S to;
};

// Every transition there is. A running transfer is one of kStarting,
// kReceiving and kBetweenPages, which share their exits; kPageReady waits for
// the host alone; kJammed for Resume or a cancel.
constexpr Transition kTransitions[] = {
    {S::kIdle, E::kStart, S::kStarting},
    {S::kDone, E::kStart, S::kStarting},
    {S::kFailed, E::kStart, S::kStarting},
    {S::kDone, E::kCancel, S::kIdle},
    {S::kFailed, E::kCancel, S::kIdle},
    {S::kIdle, E::kWriteFailure, S::kFailed},
    {S::kDone, E::kWriteFailure, S::kFailed},

#define QM_RUNNING_EXITS(state)                                                                   \
    {state, E::kPageBegins, S::kReceiving}, {state, E::kPage, S::kPageReady},                    \
        {state, E::kLastPage, S::kDone}, {state, E::kJam, S::kJammed},                           \
        {state, E::kFeederEmpty, S::kFailed}, {state, E::kWatchdog, S::kFailed},                 \
        {state, E::kEnded, S::kFailed}, {state, E::kCancel, S::kCancelling},                     \
        {state, E::kClose, S::kFailed}, {state, E::kWriteFailure, S::kCancelling}
    QM_RUNNING_EXITS(S::kStarting),
    QM_RUNNING_EXITS(S::kReceiving),
    QM_RUNNING_EXITS(S::kBetweenPages),
#undef QM_RUNNING_EXITS

    {S::kPageReady, E::kPageTaken, S::kBetweenPages},
    {S::kPageReady, E::kCancel, S::kCancelling},
    {S::kPageReady, E::kClose, S::kFailed},
    {S::kPageReady, E::kWriteFailure, S::kCancelling},

    {S::kJammed, E::kResume, S::kBetweenPages},
    {S::kJammed, E::kEnded, S::kFailed},
    {S::kJammed, E::kCancel, S::kCancelling},
    {S::kJammed, E::kClose, S::kFailed},
    {S::kJammed, E::kWriteFailure, S::kCancelling},

    {S::kCancelling, E::kIdleAgain, S::kIdle},
    {S::kCancelling, E::kWriteFailure, S::kFailed},
    {S::kCancelling, E::kClose, S::kFailed},
};

}  // namespace

// The switch has no default, so a compiler can warn when a new state gets no name here; a value
// outside the enum ends at "unknown".
const char* TransferStateName(TransferState state) {
    switch (state) {
        case S::kIdle: return "idle";
        case S::kStarting: return "starting";
        case S::kReceiving: return "receiving a page";
        case S::kPageReady: return "page ready";
        case S::kBetweenPages: return "between pages";
        case S::kJammed: return "jammed";
        case S::kCancelling: return "cancelling";
        case S::kDone: return "done";
        case S::kFailed: return "failed";
    }
    return "unknown";
}

const char* TransferEventName(TransferEvent event) {
    switch (event) {
        case E::kStart: return "start";
        case E::kPageBegins: return "page begins";
        case E::kPage: return "page";
        case E::kPageTaken: return "page taken";
        case E::kLastPage: return "last page";
        case E::kJam: return "jam";
        case E::kFeederEmpty: return "empty feeder";
        case E::kWatchdog: return "watchdog";
        case E::kEnded: return "ended";
        case E::kCancel: return "cancel";
        case E::kIdleAgain: return "idle again";
        case E::kClose: return "close";
        case E::kWriteFailure: return "write failure";
        case E::kResume: return "resume";
    }
    return "unknown";
}

// Linear search in which the first matching row wins, so a pair should have one row only. For
// example kPageReady with kPageBegins has none and stays kPageReady, while kReceiving with kPage
// gives kPageReady.
TransferState NextTransferState(TransferState state, TransferEvent event) {
    for (const Transition& t : kTransitions)
        if (t.from == state && t.event == event) return t.to;
    return state;
}

// A waiting page, a jam and a cancel under way count as active too: the device or the port thread
// still has to be dealt with before the transfer is over.
bool Transfer::Active() const { return state_ != S::kIdle && state_ != S::kDone && state_ != S::kFailed; }

void Transfer::Apply(TransferEvent event) { state_ = NextTransferState(state_, event); }

// Clears what the last transfer left, including a preview block nobody took, which must be
// released before its pointer is dropped. The state is set to kIdle directly because kStart has
// rows only from kIdle, kDone and kFailed; from kJammed, say, it would be ignored.
void Transfer::Begin(Source source, int total, int box, int file, int trueWidth) {
    ready_.reset();
    DiscardPathBlock(previewBlock_);
    previewBlock_ = nullptr;
    previewArrived_ = false;
    failure_.reset();
    source_ = source;
    total_ = total;
    box_ = box;
    file_ = file;
    trueWidth_ = trueWidth;
    previewPage_ = 1;
    taken_ = 0;
    over_ = false;
    scanStatus_ = scanDetail_ = 0;
    watchdog_ = false;
    feederEmpty_ = false;
    lostPackets_ = undecoded_ = 0;
    ForgetRecord();
    localFailure_.reset();
    endBy_.reset();
    state_ = S::kIdle;  // the library was put back to idle before the start
    Apply(E::kStart);
}

// Records the failure before the state changes. A scan status or detail the error carries itself
// takes precedence; a zero there counts as not given and is filled from the last status the device
// sent.
void Transfer::Stop(TransferEvent event, Error error) {
    failure_ = error.WithTransfer(taken_, error.ScanStatus() != 0 ? error.ScanStatus() : scanStatus_,
                                  error.ScanDetail() != 0 ? error.ScanDetail() : scanDetail_);
    Apply(event);
}

// Takes ownership of the memory blocks that come with the messages: status and file information
// blocks are freed here, a preview block is kept or discarded. Apart from warnings it only stores
// what arrived, and Step decides later what it means, so it can also run while a cancel is under
// way.
void Transfer::HandleMain(const MSG& msg) {
    Observer& observer = *session_.observer_;
    switch (msg.message) {
        case QM_MSG_SCAN_STATUS: {
            const auto block = reinterpret_cast<HGLOBAL>(msg.lParam);
            // The words stay zero when the block is null, too small or cannot be locked. Zero is
            // not 1, so such a message still ends the transfer, with status 0 and detail 0.
            std::uint16_t words[2] = {};
            if (block != nullptr && GlobalSize(block) >= sizeof words) {
                if (const auto* p = static_cast<const std::uint8_t*>(GlobalLock(block))) {
                    std::memcpy(words, p, sizeof words);
                    GlobalUnlock(block);
                }
            }
            if (block != nullptr) GlobalFree(block);
            // Status 1 leaves the transfer running. Any other value is an ending that Step must
            // interpret, since pages sent before it may still be waiting to be taken.
            if (words[0] != 1) {
                over_ = true;
                scanStatus_ = words[0];
                scanDetail_ = words[1];
            }
            break;
        }
        case QM_MSG_NOTICE:
            // Notices do not change the state. Step acts on the empty feeder only when no page has
            // been taken, and a jam becomes kJammed through the scan status, not through notice 2.
            if (msg.lParam == 1) {
                feederEmpty_ = true;
                observer.Warning("device: the document feeder is empty");
            } else if (msg.lParam == 2) {
                observer.Warning("device: paper jam");
            } else {
                observer.Warning("device notice " + std::to_string(msg.lParam));
            }
            break;
        case QM_MSG_FILE_INFO: {
            // During START: offset 8 holds the page count of the scan.
            const auto block = reinterpret_cast<HGLOBAL>(msg.lParam);
            std::uint32_t pages = 0;
            // The count is four bytes at offset 8, hence the minimum of 12. It is copied with
            // memcpy, which needs no alignment.
            if (block != nullptr && GlobalSize(block) >= 12) {
                if (const auto* p = static_cast<const std::uint8_t*>(GlobalLock(block))) {
                    std::memcpy(&pages, p + 8, sizeof pages);
                    GlobalUnlock(block);
                }
            }
            if (block != nullptr) GlobalFree(block);
            // The device's count is used only for a feeder scan whose total is still unknown, so a
            // total given to Begin stands. It is capped before the cast to int: 70000 pages would
            // become 65535.
            if (source_ == Source::kFeeder && total_ == 0 && pages > 0)
                total_ = static_cast<int>(std::min<std::uint32_t>(pages, 0xFFFF));
            break;
        }
        case QM_MSG_PREVIEW_DONE:
            // Only the first block of a preview is kept. A second one would overwrite the pointer
            // and leak the first; previewArrived_ stays set after Step has taken the block, so a
            // late duplicate is discarded as well.
            if (previewArrived_ || source_ != Source::kPreview) {
                DiscardPathBlock(reinterpret_cast<HGLOBAL>(msg.lParam));
            } else {
                previewArrived_ = true;
                previewBlock_ = reinterpret_cast<HGLOBAL>(msg.lParam);
            }
            break;
        default:
            // WM_CLOSE (a failed or refused write) is reported through the
            // command's status; the first-page message needs nothing.
            break;
    }
}

// Page numbers here are taken_ + 1 because taken_ counts the pages already delivered: with two
// taken, progress and losses belong to page 3.
void Transfer::HandleProgress(const MSG& msg) {
    Observer& observer = *session_.observer_;
    switch (msg.message) {
        case QM_MSG_PROGRESS:
            if (msg.wParam == 1) {
                observer.PageStarts(taken_ + 1, static_cast<int>(msg.lParam));
                Apply(E::kPageBegins);
            } else {
                observer.Packet(static_cast<int>(msg.lParam));
            }
            break;
        case QM_MSG_TIMEOUT:
            // Only a flag, because the answer is a CANCEL and SendCancel itself pumps these
            // messages; sending it from here could nest one cancel in another.
            watchdog_ = true;
            break;
        case QM_MSG_PACKET_LOST:
            ++lostPackets_;
            observer.Warning("page " + std::to_string(taken_ + 1) + ": image data lost before packet " +
                             std::to_string(msg.lParam) + "; the page may be damaged");
            break;
        default:
            break;
    }
}

// Empties both queues without waiting, the main window first. A window that does not exist is
// skipped. Observer callbacks run from here, on the caller's thread.
void Transfer::Pump() {
    MSG msg{};
    if (session_.main_ != nullptr)
        while (qm::platform::GetMessageTimeout(session_.main_, &msg, 0)) HandleMain(msg);
    if (session_.progressWnd_ != nullptr)
        while (qm::platform::GetMessageTimeout(session_.progressWnd_, &msg, 0)) HandleProgress(msg);
    session_.FlushLibraryMessages();
}

// Zero means unknown for width, resolution and height, but zero decoded rows is a real result, so
// unknown rows are -1.
void Transfer::ForgetRecord() {
    recordWidth_ = recordDpi_ = recordHeight_ = 0;
    recordRows_ = -1;
    recordOutcome_ = qm::decoder::Outcome::kNone;
}

// Builds the Page for a delivery and uses up the record OnReport stored for it. An empty path
// still gives a Page, counted in undecoded_, so the numbering keeps step with the sheets.
Page Transfer::Delivered(int number, std::string path) {
    if (path.empty()) {
        ++undecoded_;
        session_.observer_->Warning("page " + std::to_string(number) + " arrived but could not be decoded");
    }
    // A page that came to its end gives the lines decoded, and no page more
    // than the library's bound for a page: the rest of an announced height
    // would be made up (Page::LineBound).
    const int width = recordWidth_ != 0 ? recordWidth_ : trueWidth_;
    // The decoded rows bound the page only if the decode reached the end-of-page mark; after any
    // other outcome -1 says there is no such bound. With 2200 lines announced and 2100 decoded to
    // the mark, the bound is 2100, and a result of 2100 from PageLines gives the "page ends after"
    // warning.
    const int bound = recordOutcome_ == qm::decoder::Outcome::kEndOfPage ? recordRows_ : -1;
    if (!path.empty() && recordHeight_ > 0) {
        const int lines = PageLines(width, recordHeight_, bound);
        if (lines < recordHeight_) {
            const std::string head = "page " + std::to_string(number) + ": the device announced " +
                                     std::to_string(recordHeight_) + " lines; ";
            session_.observer_->Warning(lines == bound
                                            ? head + "the page ends after the " + std::to_string(lines) + " decoded"
                                            : head + "the page keeps " + std::to_string(lines) +
                                                  " (64 MiB, the bound for a page)");
        }
    }
    session_.observer_->PageDone(number);
    // The page's own record, else the file's first page as its file
    // information gave it.
    Page page(number, std::move(path), width, recordDpi_, recordOutcome_, recordRows_);
    // The record must not outlive its page, or a following page without one would take over this
    // width and row count.
    ForgetRecord();
    return page;
}

Error Transfer::JamError() const {
    return Error(ErrorKind::kPaperJam, "paper jam at sheet " + std::to_string(scanDetail_) + " after " +
                                           std::to_string(taken_) + " page(s)");
}

// Does one round of work, waiting up to waitMs for a page or message, and returns true when
// something was settled or the state changed. The order matters: the watchdog comes first, then
// arrived pages, then the empty feeder, and the device's ending last, so that a page already
// delivered is not lost to a status that overtook it.
bool Transfer::Step(unsigned waitMs) {
    const TransferState before = state_;
    Pump();
    if (watchdog_) {
        const Error error(ErrorKind::kWatchdog,
                          source_ == Source::kPreview
                              ? "no data from the device for 20 s during the preview page"
                              : "no data from the device for 20 s during page " + std::to_string(taken_ + 1));
        // The cancel goes out while the state is still a running one; Stop then moves it to
        // kFailed. The error text is built before this, so it names the page that was awaited.
        SendCancel();
        Stop(E::kWatchdog, error);
        return true;
    }
    if (source_ == Source::kPreview) {
        MSG msg{};
        if (qm::platform::GetMessageTimeout(session_.main_, &msg, waitMs)) HandleMain(msg);
        Pump();
        if (previewArrived_) {
            // The block passes from the member to TakePathBlock, and the member is cleared first
            // so that Begin or OnClose cannot release it a second time.
            const HGLOBAL block = previewBlock_;
            previewBlock_ = nullptr;
            taken_ = 1;
            ready_ = Delivered(previewPage_, TakePathBlock(block));
            Apply(E::kPage);
            return true;
        }
    } else {
        // With a known total the last page needs no status to be recognised: at 3 of 3 taken, no
        // further delivery is awaited, only the closing status.
        if (total_ > 0 && taken_ >= total_) return AwaitTransferEnd(waitMs);
        std::string path;
        if (session_.TakeDelivery(waitMs, &path)) {
            Pump();  // a decode failure's message box comes before the hand-over
            ++taken_;
            ready_ = Delivered(taken_, std::move(path));
            Apply(E::kPage);
            return true;
        }
    }
    // After at least one page an empty feeder is no failure; the closing status then decides how
    // the scan ended.
    if (source_ == Source::kFeeder && feederEmpty_ && taken_ == 0) {
        Stop(E::kFeederEmpty, Error(ErrorKind::kFeederEmpty, "the document feeder is empty"));
        return true;
    }
    if (over_) {
        // Every page the device sent has been taken by now: the status record
        // comes after them, and the port thread reads it only once the last
        // page has been let go.
        over_ = false;
        if (source_ == Source::kPreview) {
            Stop(E::kEnded, Error(ErrorKind::kTransferEnded, "the device ended the preview without a page"));
        } else if (total_ == 0 && scanStatus_ == 2) {
            Apply(E::kLastPage);
        } else if (source_ == Source::kFeeder && scanStatus_ == 3) {
            // The sheet that jammed is still in the feeder: the device waits
            // for TREATERROR.
            Stop(E::kJam, JamError());
        } else {
            std::string why = scanStatus_ == 3 ? "a paper jam" : "status " + std::to_string(scanStatus_);
            if (scanStatus_ == 2) why = "the device ending it";
            Stop(E::kEnded, Error(ErrorKind::kTransferEnded, "the transfer stopped after " + std::to_string(taken_) +
                                                                 " of " + std::to_string(total_) + " page(s): " + why));
        }
        return true;
    }
    return state_ != before;
}

// Steps until the host has something to do, the transfer is over or the deadline has passed. The
// cancel flag is checked before the state, so a request also reaches a transfer that waits at a
// page or a jam. A deadline already past still gets one Step with no wait, which makes the call a
// poll.
TransferState Transfer::WaitFor(std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono;
    for (;;) {
        // The one place a cancel request is acted on.
        if (session_.cancel_.load()) {
            Cancel();
            return state_;
        }
        if (!Active() || state_ == S::kPageReady || state_ == S::kJammed) return state_;
        const auto now = steady_clock::now();
        unsigned wait = 0;
        if (deadline > now) {
            // The cast cuts off fractions, so one is added: with 0.4 ms left the wait is 1 ms
            // instead of a busy zero. Capping it at kWaitSliceMs brings the loop back to the
            // cancel check even when the deadline is time_point::max().
            const auto left = duration_cast<milliseconds>(deadline - now).count() + 1;
            wait = left < kWaitSliceMs ? static_cast<unsigned>(left) : kWaitSliceMs;
        }
        Step(wait);
        if (steady_clock::now() >= deadline) return state_;
    }
}

// Moves the page out and releases the port thread, which may then go on to the next one. A preview
// has no such hand-over to release and ends with its single page: kPageReady, kBetweenPages,
// kDone.
std::optional<Page> Transfer::TakePage() {
    if (state_ != S::kPageReady || !ready_) return std::nullopt;
    std::optional<Page> page = std::move(ready_);
    ready_.reset();
    // The BMP is the host's now; let the port thread go on.
    if (source_ != Source::kPreview) session_.LetGo();
    Apply(E::kPageTaken);
    if (source_ == Source::kPreview) Apply(E::kLastPage);
    return page;
}

std::optional<Page> Transfer::NextPage() {
    // Remembers whether the jam was there before the wait. A new jam throws the stored jam error
    // below; a call made while it is still unanswered throws a different one, telling the host to
    // resume or give up.
    const bool wasJammed = state_ == S::kJammed;
    WaitFor(std::chrono::steady_clock::time_point::max());
    if (wasJammed && state_ == S::kJammed)
        throw Error(ErrorKind::kPaperJam, "the feeder is jammed: resume or give the scan up first")
            .WithTransfer(taken_, scanStatus_, scanDetail_);
    switch (state_) {
        case S::kPageReady: return TakePage();
        case S::kJammed:
        case S::kFailed:
        case S::kIdle:
            // After Cancel the state is kIdle but failure_ is set, so the cancellation is thrown;
            // an idle transfer without a failure just gives no page. The error is kept, so calling
            // again throws it again.
            if (failure_) throw *failure_;
            return std::nullopt;
        default: return std::nullopt;
    }
}

void Transfer::RequestCancel() noexcept { session_.RequestCancel(); }

void Transfer::SendCancel() {
    // CANCEL runs on a thread of its own while this one keeps the page
    // handshake going, so that a page hand-over never holds up the port thread
    // that must read the device's answer.
    std::atomic<bool> done{false};
    std::atomic<int> status{QM_OK};
    const int box = box_;
    const int file = file_;
    // The thread uses the locals by reference, so it must be joined before they go out of scope.
    // An exception leaving it would terminate the program, hence the catch; done is set after
    // status so that the loop ends with the result in place.
    std::thread canceller([&] {
        try {
            status = SendCommand(QM_CMD_CANCEL, 0, box, file, 0, 0, nullptr);
        } catch (...) {
            status = QM_ERR_WRITE;
        }
        done = true;
    });
    while (!done.load()) {
        // CANCEL takes the progress window away with no word to the host; a
        // page-information record still in the library's hands would then
        // hold the port thread for about 10 s waiting for one, and the
        // CANCEL reply with it. Giving the window back keeps it going.
        SetDSWnd(session_.progressWnd_);
        Pump();
        session_.DiscardDelivery(kWaitSliceMs);
    }
    canceller.join();
    // A failed CANCEL is only a warning: the transfer is being given up anyway, and the library is
    // reset either way.
    if (status.load() != QM_OK) session_.observer_->Warning(CommandFailure(status.load(), "CANCEL").what());
    session_.ResetLibrary();
}

void Transfer::StopOnDevice(TransferEvent event) {
    // Both facts are read before Apply, which changes state_. A jam is answered with TREATERROR 0
    // instead of CANCEL, and a page still held is let go first, since the port thread waiting on
    // it must read the reply to CANCEL.
    const bool jammed = state_ == S::kJammed;
    const bool held = state_ == S::kPageReady && source_ != Source::kPreview;
    Apply(event);
    if (jammed) {
        try {
            session_.Command(QM_CMD_TREATERROR, 0);
        } catch (const Error& e) {
            session_.observer_->Warning(e.what());
        }
        session_.ResetLibrary();
        return;
    }
    if (held) session_.LetGo();
    SendCancel();
}

// Ends a jammed scan quietly: kJammed, kCancelling, kIdle, with no failure left, so a later
// NextPage returns no page instead of throwing. In any other state it does nothing.
void Transfer::GiveUp() {
    if (state_ != S::kJammed) return;
    StopOnDevice(E::kCancel);
    failure_.reset();
    Apply(E::kIdleAgain);
}

void Transfer::Cancel() {
    // Uses up the request first; left set, it would make the next WaitFor cancel again.
    session_.ClearCancel();
    ready_.reset();  // a page not taken is thrown away
    if (!Active()) {
        // A transfer that is over is forgotten: idle, nothing to report.
        Apply(E::kCancel);
        failure_.reset();
        return;
    }
    StopOnDevice(E::kCancel);
    Apply(E::kIdleAgain);
    failure_ = Error(ErrorKind::kCancelled, source_ == Source::kPreview ? "the preview is cancelled"
                                                                         : "the transfer is cancelled")
                   .WithTransfer(taken_);
}

// Sends kWriteFailure twice for an active transfer: StopOnDevice takes kReceiving to kCancelling,
// and the last line takes kCancelling to kFailed. When nothing is active, the last line alone
// leads from kIdle or kDone to kFailed.
void Transfer::Abort(const Error& why) {
    ready_.reset();
    if (Active()) StopOnDevice(E::kWriteFailure);
    Error error = why;
    failure_ = error.WithTransfer(taken_, scanStatus_, scanDetail_);
    Apply(E::kWriteFailure);
}

// Result word 0 means the device goes on. Any other ends the transfer as kFailed, and that failure
// is both stored and thrown.
void Transfer::Resume() {
    if (state_ != S::kJammed) throw Error(ErrorKind::kRefused, "TREATERROR: no jam waits to be resumed", 7);
    const int word = ResultWord(session_.Command(QM_CMD_TREATERROR, 1), 0);
    if (word != 0) {
        Stop(E::kEnded, Error(ErrorKind::kRefused, "TREATERROR: the device refused: " + DeviceResultText(word), word));
        throw *failure_;
    }
    // The jam's status is cleared so that a later error, which Stop fills from these members, does
    // not carry it.
    scanStatus_ = scanDetail_ = 0;
    watchdog_ = false;
    failure_.reset();
    Apply(E::kResume);
}

// Called once per Step after the last expected page; the first call fixes the deadline and later
// ones keep it. It returns false until a status has come, the session is closed or two seconds are
// over, and then the transfer is done whatever the status says, because every expected page has
// been taken.
bool Transfer::AwaitTransferEnd(unsigned waitMs) {
    // After the last page: a little time for the device's closing status, so
    // that it does not end the next transfer; one slice of it per step.
    constexpr auto kEndWait = std::chrono::seconds(2);
    const auto now = std::chrono::steady_clock::now();
    if (!endBy_) endBy_ = now + kEndWait;
    MSG msg{};
    if (!over_ && qm::platform::GetMessageTimeout(session_.main_, &msg, waitMs)) HandleMain(msg);
    Pump();
    if (!over_ && session_.open_ && now < *endBy_) return false;
    over_ = false;
    endBy_.reset();
    Apply(E::kLastPage);
    return true;
}

void Transfer::OnReport(const qm::platform::LibraryReport& report) {
    using Kind = qm::platform::LibraryReport::Kind;
    switch (report.kind) {
        case Kind::kPageRecord:
            // Only a width the device could announce (16 bits); the reader
            // checks it against the BMP's rows besides.
            recordWidth_ = report.width > 0 && report.width <= 0xFFFF ? report.width : 0;
            recordDpi_ = std::max(ResolutionDpi(report.resolution), 0);
            recordHeight_ = report.height > 0 && report.height <= 0xFFFF ? report.height : 0;
            recordRows_ = report.rows >= 0 ? report.rows : -1;
            // The range is checked before the cast, with kNoMemory as the last known outcome, so
            // the member holds a named value.
            recordOutcome_ = report.outcome >= 0 && report.outcome <= static_cast<int>(qm::decoder::Outcome::kNoMemory)
                                 ? static_cast<qm::decoder::Outcome>(report.outcome)
                                 : qm::decoder::Outcome::kNone;
            break;
        case Kind::kFileFailed:
            // Only the first local failure is kept until Begin clears it, so later ones cannot
            // hide it. The text comes from the error number when there is one, otherwise from the
            // reason reported.
            if (!localFailure_) {
                const std::string why = report.error != 0 ? std::strerror(report.error) : report.reason;
                localFailure_ = Error(ErrorKind::kLocalFile, EscapedText(report.path) + ": " + EscapedText(why))
                                    .WithFile(report.path, report.error);
            }
            break;
        case Kind::kUndecodedPage:
            // The page comes as one without a BMP; it is counted when it does.
            ForgetRecord();
            break;
    }
}

// Sends nothing to the device; it only releases what is held and fails an active transfer, since
// each active state has a kClose row to kFailed. A finished transfer keeps its state and any
// earlier failure.
void Transfer::OnClose() {
    ready_.reset();
    DiscardPathBlock(previewBlock_);
    previewBlock_ = nullptr;
    previewArrived_ = false;
    if (!Active()) return;
    failure_ = Error(ErrorKind::kCancelled, "the connection is closed").WithTransfer(taken_, scanStatus_, scanDetail_);
    Apply(E::kClose);
}

}  // namespace qm::host
