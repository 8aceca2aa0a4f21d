/*
 * Runs a scanner connection through the port library and hands its pages over as files. Open gives
 * the library two message windows and two events; commands then go out through Command or, for
 * CANCEL, a helper thread. Pump turns window messages into flags, which NextPage and TakePreview
 * poll. A finished page is signalled by bmpEvent_, fetched with WaitForBmp and let go with
 * nextEvent_, for which the port thread waits. Call Open first, then StartFile or StartFeeder
 * followed by NextPage until it returns nothing, or Preview for one page. Blocks and files that
 * reach the session must be freed or handed on.
 */
#include "host/session.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <thread>

namespace qm::host {

namespace {

// Open registers the device under this name and Close unregisters it, so both must use the same
// one.
constexpr const char* kPortName = "\\\\.\\DOLV1";
// Also the longest NextPage waits for a page before it looks at its flags again, and so roughly
// how late a cancel is noticed.
constexpr DWORD kWaitSliceMs = 20;

// Time that runs scale times as fast as real time. With a scale of 10, 50 real milliseconds count
// as 50000 * 10 / 1000 = 500, and Sleep(500) really sleeps 50. The scale must not be 0, as Sleep
// divides by it.
class ScaledClock final : public qm::platform::Clock {
public:
    explicit ScaledClock(unsigned scale) : scale_(scale), start_(std::chrono::steady_clock::now()) {}
    // The cast wraps the count at 2^32 milliseconds.
    DWORD TickCount() override { return static_cast<DWORD>(kTickBase + Elapsed()); }
    std::int64_t Now() override { return kEpochBase + static_cast<std::int64_t>(Elapsed() / 1000); }
    void Sleep(DWORD milliseconds) override {
        std::this_thread::sleep_for(std::chrono::microseconds(1000ull * milliseconds / scale_));
    }

private:
    static constexpr std::uint64_t kTickBase = 1'000'000;
    static constexpr std::int64_t kEpochBase = 1'700'000'000;
    // Scaled milliseconds since the clock was made.
    std::uint64_t Elapsed() const {
        const auto real = std::chrono::steady_clock::now() - start_;
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(real).count()) *
               scale_ / 1000;
    }
    unsigned scale_;
    std::chrono::steady_clock::time_point start_;
};

// Null means an unknown notice, which HandleMain then reports by its number.
const char* NoticeText(LPARAM word) {
    switch (word) {
        case 1: return "the document feeder is empty";
        case 2: return "paper jam";
        default: return nullptr;
    }
}

void FreeBlock(LPARAM lParam) {
    if (lParam != 0) GlobalFree(reinterpret_cast<HGLOBAL>(lParam));
}

// The path in a path block; "" when there is none.
std::string PathOf(HGLOBAL block) {
    std::string path;
    if (block == nullptr) return path;
    if (const auto* p = static_cast<const char*>(GlobalLock(block))) {
        const std::size_t size = GlobalSize(block);
        // The block can be larger than the path in it, so the path ends at the first NUL, or at
        // the block's end if there is none.
        path.assign(p, std::find(p, p + size, '\0'));
        GlobalUnlock(block);
    }
    return path;
}

// Frees a path block together with the file it names.
void DiscardPath(HGLOBAL block) {
    if (block == nullptr) return;
    // The path has to be read before the block that holds it is freed.
    if (const std::string path = PathOf(block); !path.empty()) DeleteFileA(path.c_str());
    GlobalFree(block);
}

}  // namespace

Observer::~Observer() = default;

std::string DeviceChoice::Describe() const {
    switch (kind) {
        case Kind::kPath: return "'" + path + "'";
        case Kind::kObject:
        case Kind::kRegistered: return "the emulated scanner";
        case Kind::kNone: break;
    }
    return "no device";
}

std::shared_ptr<qm::platform::Clock> MakeScaledClock(unsigned scale) {
    // A scale of 0 becomes 1, as the clock divides by it.
    return std::make_shared<ScaledClock>(scale == 0 ? 1 : scale);
}

// Builds the error but does not throw it; Open does.
Error OpenFailure(int status, const DeviceChoice& device) {
    switch (status) {
        case QM_OPEN_NO_DEVICE:
            return Error(Failure::kNoDevice,
                         device.kind == DeviceChoice::Kind::kPath
                             ? "no scanner at " + device.Describe() + " (the device file does not open)"
                             : device.Describe() + " cannot be opened",
                         status);
        case QM_OPEN_NOT_READY:
            return Error(Failure::kNotAnswering, "the device does not answer (no IEEE 1284 device ID)", status);
        case QM_OPEN_TIMEOUTS:
            return Error(Failure::kPortTimeouts, "the port time-outs cannot be read or set", status);
        default:
            return Error(Failure::kNoDevice, "the port did not open (status " + std::to_string(status) + ")", status);
    }
}

// Only builds the error: Command throws it, while SendCancel uses nothing but its text for a
// warning.
Error CommandFailure(int status, const std::string& what) {
    switch (status) {
        case QM_ERR_BUSY:
            return Error(Failure::kPrinterBusy,
                         what + ": the printer on LPT1: is busy; the scanner shares its port (try again when it is done)",
                         status);
        case QM_ERR_NO_REPLY:
            return Error(Failure::kNoReply, what + ": the device did not reply within 10 s", status);
        case QM_ERR_WRITE:
            return Error(Failure::kWriteFailed, what + ": the device is not ready or the write to it failed", status);
        default:
            return Error(Failure::kWriteFailed, what + ": the command failed with status " + std::to_string(status),
                         status);
    }
}

// A Page owns its file: the file is deleted with it unless Release or a move has taken the path
// away.
Page::~Page() {
    if (!path_.empty()) DeleteFileA(path_.c_str());
}

// A moved-from string may keep its text, so the path is cleared explicitly; otherwise the old
// object would delete the file the new one owns.
Page::Page(Page&& other) noexcept : number_(other.number_), path_(std::move(other.path_)) { other.path_.clear(); }

Page& Page::operator=(Page&& other) noexcept {
    if (this != &other) {
        if (!path_.empty()) DeleteFileA(path_.c_str());
        number_ = other.number_;
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

// From here on the caller owns the file and must delete it. The path is empty for a page that
// could not be decoded.
std::string Page::Release() {
    std::string path = std::move(path_);
    path_.clear();
    return path;
}

// observer_ is never null, so the calls on it need no check. A given observer must outlive the
// session, since the destructor's Close can still send it warnings.
Session::Session(Observer* observer) : observer_(observer != nullptr ? observer : &fallback_) {}

Session::~Session() {
    try {
        Close();
    } catch (...) {
        // Nothing is left to report to.
    }
}

// When this throws, what was already created or registered stays in the members, and Close or the
// destructor cleans it up. The message box handler goes in first so that texts raised while the
// port opens are caught as well.
void Session::Open(const DeviceChoice& device) {
    // The handler may be called after this session is gone; a weak pointer then finds no queue and
    // the text is dropped.
    std::weak_ptr<LibraryMessages> boxes = boxes_;
    qm::platform::SetMessageBoxHandler([boxes](HWND, const std::string& text, const std::string&, UINT) {
        if (auto queue = boxes.lock()) {
            std::lock_guard lock(queue->mutex);
            queue->texts.push_back(text);
        }
        return IDOK;
    });

    switch (device.kind) {
        case DeviceChoice::Kind::kNone:
            throw Error(Failure::kNoDevice, "no device was named", QM_OPEN_NO_DEVICE);
        case DeviceChoice::Kind::kPath: {
            // Copied because the lambda can run long after the caller's DeviceChoice has gone.
            const std::string path = device.path;
            qm::platform::RegisterDevice(kPortName, [path] { return qm::platform::OpenCharacterDevice(path); });
            registered_ = true;
            break;
        }
        case DeviceChoice::Kind::kObject: {
            auto object = device.device;
            qm::platform::RegisterDevice(kPortName, [object] { return object; });
            registered_ = true;
            break;
        }
        case DeviceChoice::Kind::kRegistered:
            // Whoever registered the device keeps charge of it: registered_ stays unset, so Close
            // does not unregister it.
            break;
    }

    main_ = qm::platform::CreateMessageWindow();
    progressWnd_ = qm::platform::CreateMessageWindow();
    // Manual reset: the waits elsewhere in this file leave the signal set, so WaitForBmp still
    // finds it. nextEvent_ below resets itself, so one setting lets one wait through.
    bmpEvent_ = CreateEventA(nullptr, 1, 0, nullptr);
    nextEvent_ = CreateEventA(nullptr, 0, 0, nullptr);
    if (main_ == nullptr || progressWnd_ == nullptr || bmpEvent_ == nullptr || nextEvent_ == nullptr)
        throw Error(Failure::kResources, "cannot create the windows and events of the connection");
    const int opened = OpenPort(main_, bmpEvent_, nextEvent_, 1);
    // Before the throw, so that the library's own messages reach the observer ahead of the error.
    FlushLibraryMessages();
    if (opened != QM_OPEN_OK) throw OpenFailure(opened, device);
    open_ = true;
    SetDSWnd(progressWnd_);
}

// Throws when the command itself fails. A refusal by the device is not a failure here: it stands
// in the reply's first word, which the caller must check.
CommandResult Session::Command(int code, int arg1, int arg2, int arg3, int arg4) {
    CommandResult result{};
    const int status = SendCommand(code, arg1, arg2, arg3, arg4, 0, &result);
    FlushLibraryMessages();
    if (status != QM_OK) {
        std::string what;
        switch (code) {
            case QM_CMD_START: what = "START"; break;
            case QM_CMD_TREATERROR: what = "TREATERROR"; break;
            case QM_CMD_FILESTART: what = "FILESTART"; break;
            case QM_CMD_PAGESTART: what = "PAGESTART"; break;
            case QM_CMD_CANCEL: what = "CANCEL"; break;
            case QM_CMD_DEL: what = "DEL"; break;
            case QM_CMD_BOXINFO: what = "BOXINFO"; break;
            case QM_CMD_FILEINFO: what = "FILEINFO"; break;
            case QM_CMD_GETNAME: what = "GETNAME"; break;
            case QM_CMD_ALLBOXINFO: what = "ALLBOXINFO"; break;
            case QM_CMD_VERSION: what = "VERSION"; break;
            default: what = "command " + std::to_string(code); break;
        }
        throw CommandFailure(status, what);
    }
    return result;
}

void Session::FlushLibraryMessages() {
    std::vector<std::string> texts;
    {
        std::lock_guard lock(boxes_->mutex);
        // Swapped out under the lock and reported after it, so that a slow observer, or one that
        // causes another message box, does not block the handler.
        texts.swap(boxes_->texts);
    }
    for (const std::string& text : texts) observer_->Warning("library: " + text);
}

// Handles one message of the main window. The lParam of the status, file information and preview
// messages is a memory block that this side must free; in a notice it is a plain number.
void Session::HandleMain(const MSG& msg) {
    switch (msg.message) {
        case QM_MSG_SCAN_STATUS: {
            int status = 0;
            int detail = 0;
            if (const auto* p = static_cast<const std::uint8_t*>(GlobalLock(reinterpret_cast<HGLOBAL>(msg.lParam)))) {
                std::uint16_t words[2] = {};
                std::memcpy(words, p, sizeof words);
                status = words[0];
                detail = words[1];
                GlobalUnlock(reinterpret_cast<HGLOBAL>(msg.lParam));
            }
            FreeBlock(msg.lParam);
            // Status 1 leaves the transfer running; other values end it. A block that cannot be
            // locked leaves status at 0 and so counts as an end too.
            if (status != 1) {
                transferOver_ = true;
                transferStatus_ = status;
                transferDetail_ = detail;
            }
            break;
        }
        case QM_MSG_NOTICE:
            // Only noted here: NextPage treats it as a failure just when no page has been taken
            // yet, since a feeder also runs empty after its last sheet.
            if (msg.lParam == 1) feederEmpty_ = true;
            if (const char* text = NoticeText(msg.lParam)) {
                observer_->Warning(std::string("device: ") + text);
            } else {
                observer_->Warning("device notice " + std::to_string(msg.lParam));
            }
            break;
        case QM_MSG_FILE_INFO: {
            // During START: offset 8 holds the page count of the scan.
            const auto block = reinterpret_cast<HGLOBAL>(msg.lParam);
            std::uint32_t pages = 0;
            // Reading four bytes at offset 8 needs at least 12 bytes.
            if (block != nullptr && GlobalSize(block) >= 12) {
                if (const auto* p = static_cast<const std::uint8_t*>(GlobalLock(block))) {
                    std::memcpy(&pages, p + 8, sizeof pages);
                    GlobalUnlock(block);
                }
            }
            FreeBlock(msg.lParam);
            // Only a feeder scan learns its total this way, and only once; a stored file gets it
            // from the FILESTART reply. A count of 0 leaves the total unknown.
            if (feeder_ && total_ == 0 && pages > 0) total_ = static_cast<int>(std::min<std::uint32_t>(pages, 0xFFFF));
            break;
        }
        case QM_MSG_PREVIEW_DONE:
            // One preview is kept, and a further one is deleted with its file. The kept block
            // belongs to the session until TakePreview takes it or BeginTransfer or DrainWindows
            // discards it.
            if (previewArrived_) {
                DiscardPath(reinterpret_cast<HGLOBAL>(msg.lParam));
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

void Session::HandleProgress(const MSG& msg) {
    switch (msg.message) {
        case QM_MSG_PROGRESS:
            if (msg.wParam == 1) {
                // taken_ counts finished pages, so the page now under way is taken_ + 1.
                observer_->PageStarts(taken_ + 1, static_cast<int>(msg.lParam));
            } else {
                observer_->Packet(static_cast<int>(msg.lParam));
            }
            break;
        case QM_MSG_TIMEOUT:
            // Only a flag, because this also runs inside SendCancel's Pump, where failing the
            // transfer would start another cancel. NextPage and TakePreview act on it.
            watchdog_ = true;
            break;
        case QM_MSG_PACKET_LOST:
            ++lostPackets_;
            observer_->Warning("page " + std::to_string(taken_ + 1) + ": image data lost before packet " +
                               std::to_string(msg.lParam) + "; the page may be damaged");
            break;
        default:
            break;
    }
}

// Handles what is already queued and does not wait, so callers need a wait of their own in their
// loops.
void Session::Pump() {
    MSG msg{};
    if (main_ != nullptr)
        while (qm::platform::GetMessageTimeout(main_, &msg, 0)) HandleMain(msg);
    if (progressWnd_ != nullptr)
        while (qm::platform::GetMessageTimeout(progressWnd_, &msg, 0)) HandleProgress(msg);
    FlushLibraryMessages();
}

// Frees the block but keeps the file, which passes to the returned Page. A page without a path is
// still returned and reported as done, so that the numbering and the count of pages taken stay in
// step with the device.
Page Session::TakeBlock(int number, HGLOBAL block) {
    std::string path = PathOf(block);
    if (block != nullptr) GlobalFree(block);
    if (path.empty()) {
        ++undecoded_;
        observer_->Warning("page " + std::to_string(number) + " arrived but could not be decoded");
    }
    observer_->PageDone(number);
    return Page(number, std::move(path));
}

// A total of 0 means the page count is not known yet. cancel_ is left alone, so a cancel asked for
// before the start still takes effect.
void Session::BeginTransfer(int total, int box, int file) {
    total_ = total;
    box_ = box;
    file_ = file;
    taken_ = 0;
    transferOver_ = false;
    transferStatus_ = transferDetail_ = 0;
    watchdog_ = false;
    feeder_ = false;
    feederEmpty_ = false;
    jammed_ = false;
    previewArrived_ = false;
    DiscardPath(previewBlock_);
    previewBlock_ = nullptr;
}

void Session::SendCancel() {
    // CANCEL runs on a thread of its own while this one keeps the page
    // handshake going, so that a page hand-over never holds up the port thread
    // that must read the device's answer.
    std::atomic<bool> done{false};
    std::atomic<int> status{QM_OK};
    std::thread canceller([&] {
        try {
            // Calls SendCommand directly, because Command would throw and call the observer on
            // this helper thread.
            status = SendCommand(QM_CMD_CANCEL, 0, box_, file_, 0, 0, nullptr);
        } catch (...) {
            // An exception that left the thread's function would end the program, so it becomes a
            // status instead.
            status = QM_ERR_WRITE;
        }
        done = true;
    });
    while (!done.load()) {
        // CANCEL takes the progress window away; a page-information record
        // still in the library's hands would then hold the port thread for
        // about 10 s waiting for one, and the CANCEL reply with it. Giving
        // the window back keeps the port thread going.
        SetDSWnd(progressWnd_);
        Pump();
        if (WaitForSingleObject(bmpEvent_, kWaitSliceMs) == WAIT_OBJECT_0) {
            HGLOBAL block = nullptr;
            WaitForBmp(&block);
            // Pages that arrive during the cancel are thrown away with their files and do not
            // count as taken, but the port thread still has to be let go.
            DiscardPath(block);
            SetEvent(nextEvent_);
        }
    }
    // The thread uses this function's locals by reference, so it must have ended before they go
    // away.
    canceller.join();
    if (status.load() != QM_OK) observer_->Warning(CommandFailure(status.load(), "CANCEL").what());
}

// Unlike CancelTransfer, this also closes the connection; Open is needed before the next transfer.
void Session::AbortTransfer() {
    if (!open_) return;
    SendCancel();
    Close();
}

// Always throws, after cancelling and closing. The pages handed out before the failure are
// reported in the error and stay with the caller.
void Session::FailTransfer(Error error) {
    AbortTransfer();
    throw error.WithTransfer(taken_, error.ScanStatus(), error.ScanDetail());
}

// Returns the next page, or nothing when the transfer is complete or the session is not open. The
// order of the checks matters: a waiting page is taken before transferOver_ is looked at, so an
// early end does not lose a page that has already arrived.
std::optional<Page> Session::NextPage() {
    if (!open_) return std::nullopt;
    if (jammed_)
        throw Error(Failure::kPaperJam, "the feeder is jammed: resume or give the scan up first")
            .WithTransfer(taken_, transferStatus_, transferDetail_);
    for (;;) {
        Pump();
        if (cancel_.load()) FailTransfer(Error(Failure::kCancelled, "the transfer is cancelled"));
        if (watchdog_)
            FailTransfer(Error(Failure::kWatchdog,
                               "no data from the device for 20 s during page " + std::to_string(taken_ + 1)));
        // With a known total the last page ends the transfer, so its closing status is awaited but
        // no longer judged.
        if (total_ > 0 && taken_ >= total_) {
            AwaitTransferEnd();
            return std::nullopt;
        }
        if (WaitForSingleObject(bmpEvent_, kWaitSliceMs) == WAIT_OBJECT_0) {
            HGLOBAL block = nullptr;
            WaitForBmp(&block);
            Pump();  // a decode failure's message box comes before the hand-over
            // Raised only after the Pump above, so that a lost-packet warning handled there still
            // names this page: with taken_ at 0 it says page 1.
            ++taken_;
            Page page = TakeBlock(taken_, block);
            // The BMP is the host's now; let the port thread go on.
            SetEvent(nextEvent_);
            return page;
        }
        if (feeder_ && feederEmpty_ && taken_ == 0) FailFeederEmpty();
        if (transferOver_) {
            // Every page the device sent has been taken by now: the status
            // record comes after them, and the port thread reads it only once
            // the last page has been let go.
            if (total_ == 0 && transferStatus_ == 2) return std::nullopt;
            if (feeder_ && transferStatus_ == 3) {
                // The sheet that jammed is still in the feeder: the device
                // waits for TREATERROR.
                jammed_ = true;
                // Cleared so that NextPage waits for pages again after ResumeAfterJam. Until then
                // jammed_ makes it throw the jam once more.
                transferOver_ = false;
                throw Error(Failure::kPaperJam, "paper jam at sheet " + std::to_string(transferDetail_) + " after " +
                                                    std::to_string(taken_) + " page(s)")
                    .WithTransfer(taken_, transferStatus_, transferDetail_);
            }
            std::string why = transferStatus_ == 3 ? "a paper jam" : "status " + std::to_string(transferStatus_);
            if (transferStatus_ == 2) why = "the device ending it";
            Error error(Failure::kTransferEnded,
                        "the transfer stopped after " + std::to_string(taken_) + " of " + std::to_string(total_) +
                            " page(s): " + why);
            throw error.WithTransfer(taken_, transferStatus_, transferDetail_);
        }
    }
}

// Waits for the closing status for a limited time: 100 slices of 20 ms. If none comes it returns
// quietly, as all the pages are already with the caller.
void Session::AwaitTransferEnd() {
    constexpr int kSlices = 100;  // about 2 s
    for (int i = 0; i < kSlices && !transferOver_ && open_; ++i) {
        MSG msg{};
        if (qm::platform::GetMessageTimeout(main_, &msg, kWaitSliceMs)) HandleMain(msg);
        Pump();
    }
}

// Clears what an earlier transfer left behind, and must run before a new one is started. Waiting
// pages go first, because letting them go sets nextEvent_, which is reset only afterwards.
void Session::ResetLibrary() {
    // A page a cancelled transfer still announced is thrown away and let go.
    while (WaitForSingleObject(bmpEvent_, kWaitSliceMs) == WAIT_OBJECT_0) {
        HGLOBAL block = nullptr;
        WaitForBmp(&block);
        DiscardPath(block);
        SetEvent(nextEvent_);
    }
    // CANCEL lets a page hand-over go by setting the next-page event itself;
    // when this host has let the same page go too, one setting is left over
    // and would let the next transfer's first page pass untaken.
    ResetEvent(nextEvent_);
    // Old messages have to go too, or a late status or notice would be taken for one of the next
    // transfer.
    DrainWindows();
    Reset();
    // Given again because a CANCEL takes the progress window away.
    SetDSWnd(progressWnd_);
}

// The connection stays open, so the caller can load paper and call StartFeeder again.
[[noreturn]] void Session::FailFeederEmpty() {
    feeder_ = false;
    throw Error(Failure::kFeederEmpty, "the document feeder is empty").WithTransfer(taken_);
}

FileInfo Session::StartFile(int box, int file, int coding) {
    ResetLibrary();
    // The command takes the file before the box, the other way round from this method's
    // parameters.
    const FileInfo info = ReadFileInfo(Command(QM_CMD_FILESTART, file, box, coding));
    if (info.result != 0)
        throw Error(Failure::kRefused,
                    "FILESTART of box " + std::to_string(box) + ", file " + std::to_string(file) +
                        ": the device refused: " + DeviceResultText(info.result),
                    info.result);
    // A count above 65535 is cut to that, and 0 leaves the total unknown, so that the device's
    // closing status ends the transfer.
    BeginTransfer(static_cast<int>(std::min<long>(info.pages, 0xFFFF)), box, file);
    return info;
}

Page Session::Preview(int box, int file, int page, int coding, FileInfo* info) {
    ResetLibrary();
    const FileInfo got = ReadFileInfo(Command(QM_CMD_PAGESTART, file, box, page, coding));
    // Filled in before the result is checked, so the caller has the reply even when this throws.
    if (info != nullptr) *info = got;
    if (got.result != 0)
        throw Error(Failure::kRefused,
                    "PAGESTART of box " + std::to_string(box) + ", file " + std::to_string(file) + ", page " +
                        std::to_string(page) + ": the device refused: " + DeviceResultText(got.result),
                    got.result);
    return TakePreview(box, file, page);
}

void Session::StartFeeder(int coding) {
    ResetLibrary();
    BeginTransfer(0, 0, 0);
    // Set before the Pump below, because HandleMain takes the page count of a file information
    // message only while feeder_ is set.
    feeder_ = true;
    const int word = ResultWord(Command(QM_CMD_START, coding), 0);
    Pump();
    // An empty feeder can show in the reply word or as a notice, and both lead to the same error.
    if (word == 6 || feederEmpty_) FailFeederEmpty();
    if (word != 0) {
        feeder_ = false;
        throw Error(Failure::kRefused, "START: the device refused: " + DeviceResultText(word), word);
    }
}

// Argument 1 of TREATERROR goes on with the scan, 0 gives it up. taken_ and total_ are kept, so
// NextPage continues the numbering where the jam stopped it. If the command itself fails, jammed_
// stays set and the call can be repeated.
void Session::ResumeAfterJam() {
    if (!jammed_) throw Error(Failure::kRefused, "TREATERROR: no jam waits to be resumed", 7);
    const int word = ResultWord(Command(QM_CMD_TREATERROR, 1), 0);
    jammed_ = false;
    if (word != 0) throw Error(Failure::kRefused, "TREATERROR: the device refused: " + DeviceResultText(word), word);
    transferStatus_ = transferDetail_ = 0;
    watchdog_ = false;
}

void Session::GiveUpAfterJam() {
    if (!jammed_) return;
    // Cleared before the command, so the jam counts as given up even if TREATERROR throws.
    jammed_ = false;
    Command(QM_CMD_TREATERROR, 0);
    ResetLibrary();
    BeginTransfer(0, 0, 0);
}

// Ends the transfer but keeps the connection open for another one.
void Session::CancelTransfer() {
    if (!open_) return;
    if (jammed_) {
        GiveUpAfterJam();
    } else {
        SendCancel();
        ResetLibrary();
        BeginTransfer(0, 0, 0);
    }
    // Last, so that the request stays set if one of the steps above throws.
    cancel_.store(false);
}

// Unlike the pages of a transfer, a preview comes as a window message, so the wait here is on the
// main window and not on bmpEvent_. The arrival is checked before the failures, so a preview that
// came together with the closing status is still returned.
Page Session::TakePreview(int box, int file, int number) {
    BeginTransfer(1, box, file);
    for (;;) {
        MSG msg{};
        if (qm::platform::GetMessageTimeout(main_, &msg, kWaitSliceMs)) HandleMain(msg);
        Pump();
        if (previewArrived_) break;
        if (cancel_.load()) FailTransfer(Error(Failure::kCancelled, "the preview is cancelled"));
        if (watchdog_) FailTransfer(Error(Failure::kWatchdog, "no data from the device for 20 s during the preview page"));
        if (transferOver_)
            throw Error(Failure::kTransferEnded, "the device ended the preview without a page")
                .WithTransfer(0, transferStatus_, transferDetail_);
    }
    HGLOBAL block = previewBlock_;
    // Forgotten before TakeBlock frees it; otherwise the next BeginTransfer or DrainWindows would
    // free the block a second time.
    previewBlock_ = nullptr;
    taken_ = 1;
    return TakeBlock(number, block);
}

// Throws queued messages away without acting on them. Only the three kinds whose lParam is a block
// are freed; in the others it is not treated as memory.
void Session::DrainWindows() {
    MSG msg{};
    for (HWND window : {main_, progressWnd_}) {
        if (window == nullptr) continue;
        while (qm::platform::GetMessageTimeout(window, &msg, 0)) {
            if (msg.message == QM_MSG_PREVIEW_DONE) {
                DiscardPath(reinterpret_cast<HGLOBAL>(msg.lParam));
            } else if (msg.message == QM_MSG_SCAN_STATUS || msg.message == QM_MSG_FILE_INFO) {
                FreeBlock(msg.lParam);
            }
        }
    }
    DiscardPath(previewBlock_);
    previewBlock_ = nullptr;
}

// Can be called again, and after an Open that failed halfway, since each step checks that there is
// something to undo. The port closes first, while the windows and events given to the library
// still exist.
void Session::Close() {
    if (open_) {
        ClosePort();
        open_ = false;
    }
    // A page announced but never taken: ClosePort lets the port thread go, and
    // the block waits here.
    if (bmpEvent_ != nullptr && WaitForSingleObject(bmpEvent_, 0) == WAIT_OBJECT_0) {
        HGLOBAL block = nullptr;
        WaitForBmp(&block);
        DiscardPath(block);
    }
    DrainWindows();
    // After ClosePort, so that messages raised while closing are still reported.
    FlushLibraryMessages();
    if (registered_) {
        qm::platform::UnregisterDevice(kPortName);
        registered_ = false;
    }
    if (bmpEvent_ != nullptr) CloseHandle(bmpEvent_);
    if (nextEvent_ != nullptr) CloseHandle(nextEvent_);
    bmpEvent_ = nextEvent_ = nullptr;
    if (main_ != nullptr) DestroyWindow(main_);
    if (progressWnd_ != nullptr) DestroyWindow(progressWnd_);
    main_ = progressWnd_ = nullptr;
    qm::platform::SetMessageBoxHandler({});
}

}  // namespace qm::host
