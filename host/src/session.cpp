/*
 * Holds the connection to the scanner library and starts transfers on it. Open() installs the
 * library's callbacks, creates the windows and events and opens the port; Close() undoes this and
 * frees what is still queued. The callbacks only store texts and reports, which
 * FlushLibraryMessages() passes on later from the calling thread. A page is announced by
 * bmpEvent_, fetched as a path block, and answered with nextEvent_ so that the library goes on.
 * Each command that starts a transfer is preceded by ResetLibrary(), so leftovers of the last one
 * are not taken for new pages.
 */
#include "host/session.h"

#include "path_block.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace qm::host {

namespace {

constexpr const char* kPortName = "\\\\.\\DOLV1";

// Runs `scale` times as fast as real time: at scale 10, one real second counts as 10000 ms, and
// Sleep(500) takes 50 ms. The scale is a divisor and must not be 0; MakeScaledClock() turns 0 into
// 1.
class ScaledClock final : public qm::platform::Clock {
public:
    explicit ScaledClock(unsigned scale) : scale_(scale), start_(std::chrono::steady_clock::now()) {}
    // The cast keeps the low 32 bits, so the count wraps and callers should compare ticks by
    // subtraction.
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

// The path in a path block; "" when there is none.
std::string PathOf(HGLOBAL block) {
    std::string path;
    if (block == nullptr) return path;
    if (const auto* p = static_cast<const char*>(GlobalLock(block))) {
        const std::size_t size = GlobalSize(block);
        // The search stops at the block's size, so a path without a terminating null is not read
        // past its end.
        path.assign(p, std::find(p, p + size, '\0'));
        GlobalUnlock(block);
    }
    return path;
}

}  // namespace

// The path has to be read before the block is freed, because it is stored inside it.
void DiscardPathBlock(HGLOBAL block) {
    if (block == nullptr) return;
    if (const std::string path = PathOf(block); !path.empty()) DeleteFileA(path.c_str());
    GlobalFree(block);
}

std::string TakePathBlock(HGLOBAL block) {
    std::string path = PathOf(block);
    if (block != nullptr) GlobalFree(block);
    return path;
}

// The callbacks hold this by weak pointer, so one that runs after the session is gone finds no
// queue and drops its message. The mutex lets them run on another thread than the flush.
struct Session::LibraryMessages {
    std::mutex mutex;
    std::vector<std::string> texts;
    std::vector<qm::platform::LibraryReport> reports;
};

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
    return std::make_shared<ScaledClock>(scale == 0 ? 1 : scale);
}

Session::Session(Observer* observer)
    : observer_(observer != nullptr ? observer : &fallback_), boxes_(std::make_shared<LibraryMessages>()) {}

Session::~Session() {
    try {
        Close();
    } catch (...) {
        // Nothing is left to report to.
    }
}

// A failure throws and leaves what was already set up in place; Close(), at the latest from the
// destructor, takes it down. open_ is set only after OpenPort() succeeded, so ClosePort() is not
// called for a port that did not open.
void Session::Open(const DeviceChoice& device) {
    std::weak_ptr<LibraryMessages> boxes = boxes_;
    qm::platform::SetMessageBoxHandler([boxes](HWND, const std::string& text, const std::string&, UINT) {
        if (auto queue = boxes.lock()) {
            std::lock_guard lock(queue->mutex);
            queue->texts.push_back(text);
        }
        // Answers at once, so the library does not wait for a user to press a button.
        return IDOK;
    });
    qm::platform::SetReportHandler([boxes](const qm::platform::LibraryReport& report) {
        if (auto queue = boxes.lock()) {
            std::lock_guard lock(queue->mutex);
            queue->reports.push_back(report);
        }
    });

    switch (device.kind) {
        case DeviceChoice::Kind::kNone:
            throw Error(ErrorKind::kNoDevice, "no device was named", QM_OPEN_NO_DEVICE);
        case DeviceChoice::Kind::kPath: {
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
        // registered_ stays false: the device was registered elsewhere, and Close() must not
        // unregister it.
        case DeviceChoice::Kind::kRegistered:
            break;
    }

    main_ = qm::platform::CreateMessageWindow();
    progressWnd_ = qm::platform::CreateMessageWindow();
    // This event is manual-reset and stays set after a wait. nextEvent_ is auto-reset: one setting
    // lets one wait through, and a setting nobody waited for stays until ResetLibrary() clears it.
    bmpEvent_ = CreateEventA(nullptr, 1, 0, nullptr);
    nextEvent_ = CreateEventA(nullptr, 0, 0, nullptr);
    if (main_ == nullptr || progressWnd_ == nullptr || bmpEvent_ == nullptr || nextEvent_ == nullptr)
        throw Error(ErrorKind::kResources, "cannot create the windows and events of the connection");
    const int opened = OpenPort(main_, bmpEvent_, nextEvent_, 1);
    // Before the throw, so the observer hears the library's own messages about a failed open.
    FlushLibraryMessages();
    if (opened != QM_OPEN_OK) throw OpenFailure(opened, device);
    open_ = true;
    SetDSWnd(progressWnd_);
}

// Throws only when the command itself failed. What the device answered is in the result, and the
// caller must check it for a refusal.
CommandResult Session::Command(int code, int arg1, int arg2, int arg3, int arg4) {
    CommandResult result{};
    const int status = SendCommand(code, arg1, arg2, arg3, arg4, 0, &result);
    FlushLibraryMessages();
    if (status != QM_OK) throw CommandFailure(status, CommandName(code));
    return result;
}

void Session::FlushLibraryMessages() {
    std::vector<std::string> texts;
    std::vector<qm::platform::LibraryReport> reports;
    {
        // The lock covers only the swap. The observer and the transfer are called without it, so a
        // library message raised during such a call can be queued instead of blocking on the
        // mutex.
        std::lock_guard lock(boxes_->mutex);
        texts.swap(boxes_->texts);
        reports.swap(boxes_->reports);
    }
    for (const std::string& text : texts) observer_->Warning("library: " + text);
    for (const qm::platform::LibraryReport& report : reports) transfer_.OnReport(report);
}

// True means a page was announced, even if `path` comes back empty. The caller then owns the file
// and must call LetGo() when the library may continue.
bool Session::TakeDelivery(DWORD waitMs, std::string* path) {
    if (bmpEvent_ == nullptr || WaitForSingleObject(bmpEvent_, waitMs) != WAIT_OBJECT_0) return false;
    HGLOBAL block = nullptr;
    WaitForBmp(&block);
    *path = TakePathBlock(block);
    return true;
}

bool Session::DiscardDelivery(DWORD waitMs) {
    std::string path;
    if (!TakeDelivery(waitMs, &path)) return false;
    if (!path.empty()) DeleteFileA(path.c_str());
    LetGo();
    return true;
}

void Session::LetGo() {
    if (nextEvent_ != nullptr) SetEvent(nextEvent_);
}

// The loop ends after one full wait slice without a delivery, so each reset takes at least that
// long. nextEvent_ is cleared after the loop because each discarded page sets it.
void Session::ResetLibrary() {
    // A page a cancelled transfer still announced is thrown away and let go.
    while (DiscardDelivery(Transfer::kWaitSliceMs)) {
    }
    // CANCEL lets a page hand-over go by setting the next-page event itself;
    // when this host has let the same page go too, one setting is left over
    // and would let the next transfer's first page pass untaken.
    ResetEvent(nextEvent_);
    DrainWindows();
    Reset();
    SetDSWnd(progressWnd_);
}

void Session::DrainWindows() {
    MSG msg{};
    // Also runs after an Open() that failed halfway, when a window may be null.
    for (HWND window : {main_, progressWnd_}) {
        if (window == nullptr) continue;
        while (qm::platform::GetMessageTimeout(window, &msg, 0)) {
            // Some messages carry a memory block in lParam that would leak if they were just
            // dropped; a finished preview's block also names a file to delete.
            if (msg.message == QM_MSG_PREVIEW_DONE) {
                DiscardPathBlock(reinterpret_cast<HGLOBAL>(msg.lParam));
            } else if ((msg.message == QM_MSG_SCAN_STATUS || msg.message == QM_MSG_FILE_INFO) && msg.lParam != 0) {
                GlobalFree(reinterpret_cast<HGLOBAL>(msg.lParam));
            }
        }
    }
}

Transfer& Session::StartFeeder(int coding) {
    if (transfer_.Active()) transfer_.Cancel();
    ResetLibrary();
    transfer_.Begin(Transfer::Source::kFeeder, 0, 0, 0, 0);
    int word = 0;
    try {
        word = ResultWord(Command(QM_CMD_START, coding), 0);
    } catch (const Error& e) {
        // The failure is recorded in the transfer and also thrown, so State() and Failure() agree
        // with what the caller catches.
        transfer_.Stop(TransferEvent::kEnded, e);
        throw;
    }
    // Handles the messages that came in during the command; one of them can set feederEmpty_
    // although the reply word is 0.
    transfer_.Pump();
    // Tested before the general refusal, so that an empty feeder gets its own error kind.
    if (word == 6 || transfer_.feederEmpty_) {
        transfer_.Stop(TransferEvent::kFeederEmpty, Error(ErrorKind::kFeederEmpty, "the document feeder is empty"));
        throw *transfer_.Failure();
    }
    if (word != 0) {
        transfer_.Stop(TransferEvent::kEnded,
                       Error(ErrorKind::kRefused, "START: the device refused: " + DeviceResultText(word), word));
        throw *transfer_.Failure();
    }
    return transfer_;
}

FileInfo Session::StartWith(int source, int box, int file, const std::string& what, int code, int arg1, int arg2,
                            int arg3, int arg4, FileInfo* info) {
    if (transfer_.Active()) transfer_.Cancel();
    ResetLibrary();
    // Begun before the command: the pages and reports the library brings
    // while the command waits for its reply are this transfer's.
    transfer_.Begin(static_cast<Transfer::Source>(source), 0, box, file, 0);
    FileInfo got;
    try {
        got = ReadFileInfo(Command(code, arg1, arg2, arg3, arg4));
    } catch (const Error& e) {
        transfer_.Stop(TransferEvent::kEnded, e);
        throw;
    }
    // Filled before the refusal is tested, so the caller has the device's answer even when this
    // throws.
    if (info != nullptr) *info = got;
    if (got.result != 0) {
        transfer_.Stop(TransferEvent::kEnded,
                       Error(ErrorKind::kRefused, what + ": the device refused: " + DeviceResultText(got.result),
                             got.result));
        throw *transfer_.Failure();
    }
    transfer_.trueWidth_ = got.width;
    return got;
}

Transfer& Session::StartFile(int box, int file, int coding, FileInfo* info) {
    // FILESTART takes the file before the box, the reverse of this function's parameters;
    // StartPreview() does the same with PAGESTART.
    const FileInfo got =
        StartWith(static_cast<int>(Transfer::Source::kFile), box, file,
                  "FILESTART of box " + std::to_string(box) + ", file " + std::to_string(file), QM_CMD_FILESTART,
                  file, box, coding, 0, info);
    // Limited before it is narrowed to int: 70000 pages would be stored as 65535.
    transfer_.total_ = static_cast<int>(std::min<long>(got.pages, 0xFFFF));
    return transfer_;
}

Transfer& Session::StartPreview(int box, int file, int page, int coding, FileInfo* info) {
    StartWith(static_cast<int>(Transfer::Source::kPreview), box, file,
              "PAGESTART of box " + std::to_string(box) + ", file " + std::to_string(file) + ", page " +
                  std::to_string(page),
              QM_CMD_PAGESTART, file, box, page, coding, info);
    transfer_.total_ = 1;
    transfer_.previewPage_ = page;
    return transfer_;
}

// Sends no command and does not reset the library, so pages already announced are kept for this
// transfer.
Transfer& Session::Follow(int total, int box, int file, int trueWidth) {
    transfer_.Begin(Transfer::Source::kFollow, total, box, file, trueWidth);
    return transfer_;
}

// Can be called again, or after a failed Open(): each step tests its flag or handle. The transfer
// is told first, while the port is still open.
void Session::Close() {
    transfer_.OnClose();
    if (open_) {
        ClosePort();
        open_ = false;
    }
    // A page announced but never taken: ClosePort lets the port thread go, and
    // the block waits here.
    DiscardDelivery(0);
    // Must come before the windows are destroyed, as queued messages may own memory and files.
    DrainWindows();
    // Passes on the last messages while the observer can still be told; the callbacks are removed
    // at the end.
    FlushLibraryMessages();
    if (registered_) {
        qm::platform::UnregisterDevice(kPortName);
        registered_ = false;
    }
    // The events are closed this late because DiscardDelivery() still waits on one and sets the
    // other.
    if (bmpEvent_ != nullptr) CloseHandle(bmpEvent_);
    if (nextEvent_ != nullptr) CloseHandle(nextEvent_);
    bmpEvent_ = nextEvent_ = nullptr;
    if (main_ != nullptr) DestroyWindow(main_);
    if (progressWnd_ != nullptr) DestroyWindow(progressWnd_);
    main_ = progressWnd_ = nullptr;
    qm::platform::SetMessageBoxHandler({});
    qm::platform::SetReportHandler({});
}

}  // namespace qm::host
