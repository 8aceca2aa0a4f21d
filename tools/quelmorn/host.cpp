/*
 * Runs one connection to the scanner, real or emulated, on top of a library that works with window
 * messages and events. Open prepares the clock, the message handler, the device, windows and
 * events before it opens the port; Command then sends requests, and ReceiveFile or ReceivePreview
 * collects pages. Their loops call Pump, whose handlers only record flags and blocks that the
 * loops then act on. Pages of a file pass through two events: one announces a page, the other lets
 * the port thread go on. Close undoes everything and may run more than once.
 */
#include "host.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>

#include "commands.h"
#include "emulator/device.h"
#include "system.h"

namespace qmtool {

namespace {

// The library's clock run `scale` times faster than real time (the hidden
// QUELMORN_TIME_SCALE knob for tests): its reply waits, write pauses and data
// watchdog shrink alike.
class ScaledClock final : public qm::platform::Clock {
public:
    // The scale must not be 0, since Sleep divides by it; Open accepts 1 to 1000.
    explicit ScaledClock(unsigned scale) : scale_(scale), start_(std::chrono::steady_clock::now()) {}
    // Ticks and time of day both come from Elapsed, so they advance at the same scaled rate. The
    // cast wraps as a 32-bit tick count does.
    DWORD TickCount() override { return static_cast<DWORD>(kTickBase + Elapsed()); }
    std::int64_t Now() override { return kEpochBase + static_cast<std::int64_t>(Elapsed() / 1000); }
    void Sleep(DWORD milliseconds) override {
        // Counts in microseconds so that short sleeps survive the division: 50 ms at a scale of 10
        // become 5000 microseconds. The ull factor keeps the product from overflowing 32 bits.
        std::this_thread::sleep_for(std::chrono::microseconds(1000ull * milliseconds / scale_));
    }

private:
    static constexpr std::uint64_t kTickBase = 1'000'000;
    static constexpr std::int64_t kEpochBase = 1'700'000'000;
    // Scaled milliseconds since the clock was made.
    std::uint64_t Elapsed() const {
        // Multiplies before dividing to keep the fraction: 3 ms of real time at a scale of 10 are
        // 3000 * 10 / 1000 = 30 ms.
        const auto real = std::chrono::steady_clock::now() - start_;
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(real).count()) *
               scale_ / 1000;
    }
    unsigned scale_;
    std::chrono::steady_clock::time_point start_;
};

// Null means a notice without a text of its own; HandleMain then prints its number.
const char* NoticeText(LPARAM word) {
    switch (word) {
        case 1: return "the document feeder is empty";
        case 2: return "paper jam";
        default: return nullptr;
    }
}

// Messages hand their block over to the receiver, which has to free it; a message without a block
// carries 0.
void FreeBlock(LPARAM lParam) {
    if (lParam != 0) GlobalFree(reinterpret_cast<HGLOBAL>(lParam));
}

// Frees a path block together with the file it names.
void DiscardPath(HGLOBAL block) {
    if (block == nullptr) return;
    if (const auto* p = static_cast<const char*>(GlobalLock(block))) {
        // The name must end within the block before it goes to DeleteFileA, which reads up to the
        // terminator. An unterminated or empty name deletes nothing, but the block is still freed.
        if (std::memchr(p, '\0', GlobalSize(block)) != nullptr && p[0] != '\0') DeleteFileA(p);
        GlobalUnlock(block);
    }
    GlobalFree(block);
}

// The path in a path block; "" when there is none.
std::string PathOf(HGLOBAL block) {
    std::string path;
    if (const auto* p = static_cast<const char*>(GlobalLock(block))) {
        const std::size_t size = GlobalSize(block);
        path.assign(p, std::find(p, p + size, '\0'));
        GlobalUnlock(block);
    }
    return path;
}

// The longest a receive loop waits before it looks again at signals, the watchdog and the end of
// the transfer.
constexpr DWORD kWaitSliceMs = 20;

}  // namespace

// Gives the text and the exit status together so that they cannot drift apart. A status without a
// case of its own counts as a failed write, with its number in the text.
int CommandFailure(int status, std::string* line) {
    switch (status) {
        case QM_ERR_WRITE:
            *line = "the device is not ready or the write to it failed";
            return kExitWriteFailed;
        case QM_ERR_BUSY:
            *line = "the printer on LPT1: is busy; the scanner shares its port (try again when it is done)";
            return kExitPrinterBusy;
        case QM_ERR_NO_REPLY:
            *line = "the device did not reply within 10 s";
            return kExitNoReply;
        default:
            *line = "the command failed with status " + std::to_string(status);
            return kExitWriteFailed;
    }
}

HostSession::HostSession(std::string command, bool showProgress)
    : command_(std::move(command)), progress_(showProgress) {}

// Covers the early returns of Open, which leave whatever was set up until then in place.
HostSession::~HostSession() { Close(); }

void HostSession::Error(const std::string& line) { progress_.Message("quelmorn " + command_ + ": " + line); }

void HostSession::Warning(const std::string& line) {
    progress_.Message("quelmorn " + command_ + ": warning: " + line);
}

bool HostSession::InterruptedNow() { return Interrupted(); }

// On failure it returns at once without undoing its earlier steps; Close tests each of them
// separately and can clean up after a partial start.
int HostSession::Open(const DeviceOptions& device) {
    if (const char* scale = std::getenv("QUELMORN_TIME_SCALE"); scale != nullptr && scale[0] != '\0') {
        long value = 0;
        if (!ParseNumber(scale, 1, 1000, &value)) {
            Error("QUELMORN_TIME_SCALE must be a number from 1 to 1000");
            return kExitUsage;
        }
        // Installed before the port is opened, so that the waits during opening are scaled too.
        qm::platform::SetClock(std::make_shared<ScaledClock>(static_cast<unsigned>(value)));
        clockInstalled_ = true;
    }
    // The handler holds the queue weakly: it neither keeps it alive nor touches it once the
    // session is gone. Texts are only queued, under the mutex, because the library may call from
    // another thread, and the immediate IDOK keeps it from waiting for a user.
    std::weak_ptr<LibraryMessages> boxes = boxes_;
    qm::platform::SetMessageBoxHandler([boxes](HWND, const std::string& text, const std::string&, UINT) {
        if (auto queue = boxes.lock()) {
            std::lock_guard lock(queue->mutex);
            queue->texts.push_back(text);
        }
        return IDOK;
    });

    if (device.emulate) {
        try {
            qm::emulator::DocumentStore store;
            if (device.pages.empty()) {
                store = qm::emulator::DocumentStore::WithSampleDocument();
            } else {
                qm::emulator::FileOptions options;
                if (device.storeCoding != 0) options.coding = static_cast<qm::emulator::Coding>(device.storeCoding);
                // The box has to exist before a file can be put into it; all the pages given
                // become one file in box 1.
                store.AddBox(1, "OFFICE");
                store.AddFileFromImages(1, device.pages, options, device.resolution);
            }
            device_ = std::make_shared<qm::emulator::EmulatedDevice>(std::move(store), device.config);
        } catch (const std::exception& e) {
            Error(std::string("the emulated scanner cannot hold the pages: ") + e.what());
            return kExitFileError;
        }
        // The emulator must be registered before OpenPort looks for a device. A real device's path
        // goes through the environment instead, and without one the variable's present value
        // counts.
        qm::emulator::InstallDevice(device_);
    } else if (!device.devicePath.empty() && !SetDeviceVariable(device.devicePath)) {
        Error("cannot set QUELMORN_DEVICE");
        return kExitUsage;
    }

    main_ = qm::platform::CreateMessageWindow();
    progressWnd_ = qm::platform::CreateMessageWindow();
    // The page event is manual-reset, so waiting on it only looks and leaves it set for
    // WaitForBmp. The second is auto-reset: one SetEvent releases one wait, and so one page.
    bmpEvent_ = CreateEventA(nullptr, 1, 0, nullptr);
    nextEvent_ = CreateEventA(nullptr, 0, 0, nullptr);
    if (main_ == nullptr || progressWnd_ == nullptr || bmpEvent_ == nullptr || nextEvent_ == nullptr) {
        Error("cannot create the windows and events of the connection");
        return kExitFileError;
    }
    const int opened = OpenPort(main_, bmpEvent_, nextEvent_, 1);
    // Puts the library's own messages before the error line that follows from them.
    FlushLibraryMessages();
    switch (opened) {
        case QM_OPEN_OK:
            break;
        case QM_OPEN_NO_DEVICE: {
            const char* env = std::getenv(qm::platform::kDeviceEnvironment);
            Error(device.emulate ? std::string("the emulated scanner cannot be opened")
                  : env != nullptr && env[0] != '\0'
                      ? "no scanner at '" + std::string(env) + "' (the device file does not open)"
                      : std::string("no scanner: set --device or QUELMORN_DEVICE"));
            return kExitNoDevice;
        }
        case QM_OPEN_NOT_READY:
            Error("the device does not answer (no IEEE 1284 device ID)");
            return kExitNotAnswering;
        case QM_OPEN_TIMEOUTS:
            Error("the port time-outs cannot be read or set");
            return kExitPortTimeouts;
        default:
            Error("the port did not open (status " + std::to_string(opened) + ")");
            return kExitNoDevice;
    }
    // From here on Close has a port to close; after a failed OpenPort it must not call ClosePort.
    open_ = true;
    SetDSWnd(progressWnd_);
    return kExitOk;
}

// The exit status covers only the exchange. A refusal by the device stands in `result`, which the
// caller reads with ResultWord.
int HostSession::Command(const std::string& what, int code, int arg1, int arg2, int arg3, int arg4,
                         CommandResult* result) {
    const int status = SendCommand(code, arg1, arg2, arg3, arg4, 0, result);
    // Messages wait for the transfer loop, which by then knows the page total.
    FlushLibraryMessages();
    if (status == QM_OK) return kExitOk;
    std::string line;
    const int exitStatus = CommandFailure(status, &line);
    Error(what + ": " + line);
    return exitStatus;
}

// The texts are swapped out under the lock and printed after it is released, so a library thread
// with a new message does not wait for the terminal.
void HostSession::FlushLibraryMessages() {
    std::vector<std::string> texts;
    {
        std::lock_guard lock(boxes_->mutex);
        texts.swap(boxes_->texts);
    }
    for (const std::string& text : texts) Warning("library: " + text);
}

void HostSession::HandleMain(const MSG& msg) {
    switch (msg.message) {
        case QM_MSG_SCAN_STATUS: {
            int status = 0;
            int detail = 0;
            if (const auto* p = static_cast<const std::uint8_t*>(GlobalLock(reinterpret_cast<HGLOBAL>(msg.lParam)))) {
                // The two words are copied out because the block is freed before they are used.
                std::uint16_t words[2] = {};
                std::memcpy(words, p, sizeof words);
                status = words[0];
                detail = words[1];
                GlobalUnlock(reinterpret_cast<HGLOBAL>(msg.lParam));
            }
            FreeBlock(msg.lParam);
            // Status 1 leaves the transfer running; any other value ends it. ReceiveFile takes 2
            // as the device's end of the transfer and 3 as a paper jam.
            if (status != 1) {
                transferOver_ = true;
                transferStatus_ = status;
                transferDetail_ = detail;
            }
            break;
        }
        case QM_MSG_NOTICE:
            if (const char* text = NoticeText(msg.lParam)) {
                Warning(std::string("device: ") + text);
            } else {
                Warning("device notice " + std::to_string(msg.lParam));
            }
            break;
        case QM_MSG_FILE_INFO:
            FreeBlock(msg.lParam);
            break;
        case QM_MSG_PREVIEW_DONE:
            // Tests the flag and not the block, because a page that could not be decoded arrives
            // as a null block. Only one preview is held; a further one is deleted with its file.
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

void HostSession::HandleProgress(const MSG& msg) {
    switch (msg.message) {
        case QM_MSG_PROGRESS:
            if (msg.wParam == 1) {
                progress_.PageStarts(static_cast<int>(msg.lParam));
            } else {
                progress_.Packet(static_cast<int>(msg.lParam));
            }
            break;
        case QM_MSG_TIMEOUT:
            // Only noted here. The receive loops do the cancelling, because CancelTransfer pumps
            // messages itself and would otherwise run inside this handler.
            watchdog_ = true;
            break;
        case QM_MSG_PACKET_LOST:
            // A loss is counted and reported, but the page goes on and the transfer does not fail.
            ++lostPackets_;
            Warning("page " + std::to_string(currentPage_) + ": image data lost before packet " +
                    std::to_string(msg.lParam) + "; the page may be damaged");
            break;
        default:
            break;
    }
}

// Empties both windows without waiting. Null windows are passed over, and the library's messages
// are printed after the handlers' own lines.
void HostSession::Pump() {
    MSG msg{};
    if (main_ != nullptr)
        while (qm::platform::GetMessageTimeout(main_, &msg, 0)) HandleMain(msg);
    if (progressWnd_ != nullptr)
        while (qm::platform::GetMessageTimeout(progressWnd_, &msg, 0)) HandleProgress(msg);
    FlushLibraryMessages();
}

// Collects one announced page and gives its path to `take`. The file is deleted right afterwards,
// so `take` must copy what it wants to keep. Letting the port thread go on is left to the caller,
// which first updates its own state.
int HostSession::TakePage(int number, const PageHandler& take) {
    HGLOBAL block = nullptr;
    WaitForBmp(&block);
    Pump();  // a decode failure's message box comes before the hand-over
    int status = kExitOk;
    if (block == nullptr) {
        // A page that could not be decoded is counted and the transfer continues; ReceiveFile
        // turns the count into its exit status at the end.
        ++undecoded_;
        Warning("page " + std::to_string(number) + " arrived but could not be decoded");
    } else {
        const std::string path = PathOf(block);
        progress_.Clear();  // the page's path goes to standard output
        try {
            status = take(number, path);
        } catch (const std::exception& e) {
            Error(std::string("page ") + std::to_string(number) + ": " + e.what());
            status = kExitFileError;
        }
        DiscardPath(block);
    }
    progress_.PageDone();
    return status;
}

// Stops the transfer and closes the session, so nothing more can be sent afterwards. It returns
// the status it was given: the cause of the cancel matters more than whether CANCEL succeeded,
// which is only a warning.
int HostSession::CancelTransfer(int box, int file, int exitStatus) {
    // CANCEL runs on a thread of its own while this one keeps the page
    // handshake going, so that a page hand-over never holds up the port thread
    // that must read the device's answer.
    std::atomic<bool> done{false};
    std::atomic<int> status{QM_OK};
    std::thread canceller([&] {
        try {
            status = SendCommand(QM_CMD_CANCEL, 0, box, file, 0, 0, nullptr);
        } catch (...) {
            // An exception leaving the thread's function would end the whole program, so it
            // becomes a failed write.
            status = QM_ERR_WRITE;
        }
        // Set after the status, so that the loop ends only when the status is final.
        done = true;
    });
    while (!done.load()) {
        Pump();
        if (WaitForSingleObject(bmpEvent_, kWaitSliceMs) == WAIT_OBJECT_0) {
            HGLOBAL block = nullptr;
            WaitForBmp(&block);
            // Pages that still arrive are thrown away with their files, but each must be
            // acknowledged, or the port thread stays waiting.
            DiscardPath(block);
            SetEvent(nextEvent_);
        }
    }
    canceller.join();
    if (status.load() != QM_OK) {
        std::string line;
        CommandFailure(status.load(), &line);
        Warning("CANCEL: " + line);
    }
    Close();
    return exitStatus;
}

// Takes pages until `total` is reached or, with a total of 0, until the device reports the end.
// Signals and the watchdog are tested before each page, so at most the page in hand is finished
// first.
int HostSession::ReceiveFile(int total, int box, int file, const PageHandler& take) {
    progress_.SetTotal(total);
    int done = 0;
    currentPage_ = 1;
    for (;;) {
        Pump();
        if (Interrupted()) {
            Error("interrupted: the transfer is cancelled (" + std::to_string(done) + " page(s) kept)");
            return CancelTransfer(box, file, kExitInterrupted);
        }
        if (watchdog_) {
            Error("no data from the device for 20 s during page " + std::to_string(done + 1) + "; " +
                  std::to_string(done) + " page(s) kept");
            return CancelTransfer(box, file, kExitWatchdog);
        }
        if (WaitForSingleObject(bmpEvent_, kWaitSliceMs) == WAIT_OBJECT_0) {
            ++done;
            const int status = TakePage(done, take);
            // Moves on before the port thread is released, so that a loss in the next page is
            // reported under that page's number.
            currentPage_ = done + 1;
            if (status != kExitOk) {
                // The port thread is still waiting for this page to be let go and could not read
                // the answer to CANCEL otherwise.
                SetEvent(nextEvent_);
                return CancelTransfer(box, file, status);
            }
            SetEvent(nextEvent_);
            // With a known total the last page ends the loop without waiting for a status record.
            if (total > 0 && done >= total) break;
            continue;
        }
        if (transferOver_) {
            // Every page the device sent has been taken by now: the status
            // record comes after them, and the port thread reads it only once
            // the last page has been let go.
            if (total == 0 && transferStatus_ == 2) break;
            std::string why = transferStatus_ == 3 ? "a paper jam" : "status " + std::to_string(transferStatus_);
            if (transferStatus_ == 2) why = "the device ending it";
            Error("the transfer stopped after " + std::to_string(done) + " of " + std::to_string(total) +
                  " page(s): " + why);
            return kExitRefused;
        }
    }
    progress_.Clear();
    return undecoded_ > 0 ? kExitPageFailed : kExitOk;
}

// A preview comes as a message with the page's block, so unlike ReceiveFile this loop waits on the
// main window and takes no part in the exchange of events.
int HostSession::ReceivePreview(int box, int file, int number, const PageHandler& take) {
    progress_.SetTotal(1);
    currentPage_ = number;
    for (;;) {
        MSG msg{};
        if (qm::platform::GetMessageTimeout(main_, &msg, kWaitSliceMs)) HandleMain(msg);
        Pump();
        // Comes before the tests for a signal and the watchdog: a page that has arrived is
        // delivered even if one of them struck meanwhile.
        if (previewArrived_) break;
        if (Interrupted()) {
            Error("interrupted: the preview is cancelled");
            return CancelTransfer(box, file, kExitInterrupted);
        }
        if (watchdog_) {
            Error("no data from the device for 20 s during the preview page");
            return CancelTransfer(box, file, kExitWatchdog);
        }
        if (transferOver_) {
            Error("the device ended the preview without a page");
            return kExitRefused;
        }
    }
    HGLOBAL block = previewBlock_;
    // The block now belongs to this function; left in the member, it would be freed a second time
    // by DrainWindows.
    previewBlock_ = nullptr;
    progress_.PageDone();
    if (block == nullptr) {
        ++undecoded_;
        Error("page " + std::to_string(number) + " arrived but could not be decoded");
        return kExitPageFailed;
    }
    int status = kExitOk;
    progress_.Clear();
    try {
        status = take(number, PathOf(block));
    } catch (const std::exception& e) {
        Error(std::string("page ") + std::to_string(number) + ": " + e.what());
        status = kExitFileError;
    }
    DiscardPath(block);
    return status;
}

// Messages nobody handled still own their blocks, and a preview its file as well. Runs after
// ClosePort and before the windows are destroyed, as the messages are lost with them.
void HostSession::DrainWindows() {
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

// The order matters: the port goes first because its thread uses the events, windows and emulated
// device released below. Members are reset as they are released, so the destructor can call this
// again after CancelTransfer.
void HostSession::Close() {
    progress_.Clear();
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
    FlushLibraryMessages();
    // Only a session that registered the emulator removes it.
    if (device_) {
        qm::emulator::UninstallDevice();
        device_.reset();
    }
    if (bmpEvent_ != nullptr) CloseHandle(bmpEvent_);
    if (nextEvent_ != nullptr) CloseHandle(nextEvent_);
    bmpEvent_ = nextEvent_ = nullptr;
    if (main_ != nullptr) DestroyWindow(main_);
    if (progressWnd_ != nullptr) DestroyWindow(progressWnd_);
    main_ = progressWnd_ = nullptr;
    // Taken away last among the library's hooks but the clock, so messages raised while closing
    // still reach the queue instead of a real box.
    qm::platform::SetMessageBoxHandler({});
    if (clockInstalled_) {
        qm::platform::SetClock(nullptr);
        clockInstalled_ = false;
    }
}

}  // namespace qmtool

namespace qmtool {

// Meant for a word that is not 0, as callers test for success first. Unknown words appear as their
// number.
std::string DeviceResultText(int word) {
    switch (word) {
        case 1: return "no such box";
        case 2: return "no such file";
        case 3: return "no such page";
        case 4: return "bad argument";
        case 5: return "the device is busy with another transfer";
        case 6: return "the document feeder is empty";
        case 7: return "nothing to do";
        default: return "result " + std::to_string(word);
    }
}

// Copied with memcpy because an offset need not suit the alignment of a word. The bytes are taken
// in the machine's own order, so 05 00 reads as 5 on a little-endian one. The offset is not
// checked against the size of the reply.
int ResultWord(const CommandResult& result, int offset) {
    std::uint16_t word = 0;
    std::memcpy(&word, result.bytes + offset, sizeof word);
    return word;
}

long ResultLong(const CommandResult& result, int offset) {
    std::uint32_t value = 0;
    std::memcpy(&value, result.bytes + offset, sizeof value);
    // Read as unsigned: where long has 64 bits the value cannot turn negative.
    return static_cast<long>(value);
}

}  // namespace qmtool
