// The host layer: plays the data source of the port library for a program
// that scans (the quelmorn tool, the SANE backend, the servers to come). A
// Session owns the connection: the two windows (results, progress), the two
// events (page ready: manual reset; next page: auto-reset) and the port; it
// sends commands and makes the transfers (host/transfer.h), which deliver
// pages (host/page.h). Failures are host::Error (host/error.h).
//
// Nothing here touches the process beyond the platform layer's device
// registry and its report hooks while a session is open: no signal
// handlers, no environment, no standard output.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "host/error.h"
#include "host/page.h"
#include "host/replies.h"
#include "host/transfer.h"
#include "quelmorn/platform.h"
#include "quelmorn/quelmorn.h"

namespace qm::host {

// Kept for the callers that name the kind by its former name.
using Failure = ErrorKind;

// What a session reports as it goes. Called on the thread that drives the
// session; the default does nothing.
class Observer {
public:
    virtual ~Observer();
    // Something the user should know that does not stop the work (a device
    // notice, lost image data, a message box of the library).
    virtual void Warning(const std::string& /*line*/) {}
    // Page information of page `page`: its coded size in KB.
    virtual void PageStarts(int /*page*/, int /*sizeKb*/) {}
    // Image data packet `sequence` of the page in progress.
    virtual void Packet(int /*sequence*/) {}
    // A page was delivered (decoded or not).
    virtual void PageDone(int /*page*/) {}
};

// Which device the session opens as the library's port.
struct DeviceChoice {
    enum class Kind { kNone, kPath, kObject, kRegistered };
    Kind kind = Kind::kNone;
    std::string path;                              // kPath: a character device
    std::shared_ptr<qm::platform::Device> device;  // kObject: served in this process

    static DeviceChoice Path(std::string p) { return {Kind::kPath, std::move(p), nullptr}; }
    static DeviceChoice Object(std::shared_ptr<qm::platform::Device> d) { return {Kind::kObject, {}, std::move(d)}; }
    // The caller has registered the port device with the platform layer itself.
    static DeviceChoice Registered() { return {Kind::kRegistered, {}, nullptr}; }
    std::string Describe() const;
};

class Session {
public:
    explicit Session(Observer* observer = nullptr);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Registers the device and opens the port. Throws Error.
    void Open(const DeviceChoice& device);
    bool IsOpen() const { return open_; }
    // Ends the connection (a transfer still running fails as cancelled),
    // unregisters the device, frees what is left.
    void Close();

    // Sends one command and returns its result record. Throws Error when the
    // library reports a failure (no reply, failed or refused write); the
    // device's result word is left for the caller to judge.
    CommandResult Command(int code, int arg1 = 0, int arg2 = 0, int arg3 = 0, int arg4 = 0);

    // The transfers. Each puts the library's transfer state back to idle
    // first, sends its command and returns the session's one transfer,
    // valid until the session goes. Throw Error (kRefused with the device's
    // result word; kFeederEmpty for START with an empty feeder).
    //
    // START: the sheets in the feeder in `coding` (0: the device's choice);
    // the total is learnt from the file information the library posts.
    Transfer& StartFeeder(int coding = 0);
    // FILESTART of a stored file in `coding` (0: its own); `info` receives
    // the file information.
    Transfer& StartFile(int box, int file, int coding = 0, FileInfo* info = nullptr);
    // PAGESTART of one stored page.
    Transfer& StartPreview(int box, int file, int page, int coding = 0, FileInfo* info = nullptr);
    // The host sent the starting command itself (TREATERROR 1 of a scan that
    // jammed in an earlier run, FILESTART by Command()): the transfer follows
    // the pages that come, `total` of them (0: until the device ends it).
    Transfer& Follow(int total, int box = 0, int file = 0, int trueWidth = 0);
    Transfer& Current() { return transfer_; }

    // Asks the transfer in progress to stop. Safe from any thread and from a
    // signal handler (see Transfer::RequestCancel).
    void RequestCancel() noexcept { cancel_.store(true); }
    bool CancelRequested() const { return cancel_.load(); }
    // Forgets a cancel request (a host that goes on with a new transfer).
    void ClearCancel() { cancel_.store(false); }

private:
    friend class Transfer;
    struct LibraryMessages;

    // Begins the transfer of `source` (a Transfer::Source), then sends its
    // start command, whose reply is file information; `what` names it in a
    // refusal. Throws Error; the transfer then failed with it.
    FileInfo StartWith(int source, int box, int file, const std::string& what, int code, int arg1, int arg2, int arg3,
                       int arg4, FileInfo* info);
    // The drain step, written once: waits up to `waitMs` for a delivered
    // page; when one came, `path` gets its BMP path ("" for a page the
    // library could not decode) and the block is freed. The host then lets
    // the port thread go on with LetGo().
    bool TakeDelivery(DWORD waitMs, std::string* path);
    // A delivered page thrown away (its file deleted) and let go.
    bool DiscardDelivery(DWORD waitMs);
    void LetGo();
    // The library's transfer state back to idle: pages still announced are
    // thrown away, the next-page event cleared, the windows drained, Reset,
    // the progress window given back.
    void ResetLibrary();
    void DrainWindows();
    // The library's message boxes (as warnings) and its reports (to the
    // transfer), on the driving thread.
    void FlushLibraryMessages();

    Observer fallback_;
    Observer* observer_;
    std::atomic<bool> cancel_{false};
    static_assert(std::atomic<bool>::is_always_lock_free, "set from signal handlers");

    HWND main_ = nullptr;
    HWND progressWnd_ = nullptr;
    HANDLE bmpEvent_ = nullptr;
    HANDLE nextEvent_ = nullptr;
    bool open_ = false;
    bool registered_ = false;
    std::shared_ptr<LibraryMessages> boxes_;
    Transfer transfer_{*this};
};

// The library's clock run `scale` times faster than real time (for tests):
// its reply waits, write pauses and data watchdog shrink alike.
std::shared_ptr<qm::platform::Clock> MakeScaledClock(unsigned scale);

}  // namespace qm::host
