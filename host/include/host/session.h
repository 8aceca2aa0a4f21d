// The host layer: plays the data source of the port library for a program
// that scans (the quelmorn tool, the SANE backend). It owns the two windows
// (results, progress) and the two events (page ready: manual reset; next
// page: auto-reset), opens the port on the device it is given, sends the
// commands, follows the messages and the page handshake, and frees every
// block it receives.
//
// Nothing here touches the process beyond the platform layer's device
// registry and message-box handler while a session is open: no signal
// handlers, no environment, no standard output.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/replies.h"
#include "quelmorn/platform.h"
#include "quelmorn/quelmorn.h"

namespace qm::host {

// Why an operation failed. The library's own status, where there is one,
// travels with it in Error::LibraryStatus().
enum class Failure {
    kNoDevice,      // the device file does not open (OpenPort 2), or no device was named
    kNotAnswering,  // no IEEE 1284 device ID (OpenPort 1)
    kPortTimeouts,  // the port time-outs cannot be read or set (OpenPort 6)
    kResources,     // windows, events or memory of the session cannot be made
    kWriteFailed,   // the device is not ready or the write failed (SendCommand 1)
    kPrinterBusy,   // the printer on LPT1: is busy (SendCommand 2)
    kNoReply,       // no reply within about 10 s (SendCommand 3)
    kRefused,       // the device's result word was not 0 (LibraryStatus() holds it)
    kTransferEnded, // the device ended the transfer early (scan status in Status())
    kWatchdog,      // no data from the device for 20 s during a transfer
    kCancelled,     // Cancel() was called during a transfer
    kFeederEmpty,   // START found no sheet in the document feeder (device notice 1)
    kPaperJam,      // a sheet jammed in the feeder (ScanDetail(): its number); ResumeAfterJam() goes on
};

class Error : public std::runtime_error {
public:
    Error(Failure failure, const std::string& what, int libraryStatus = 0)
        : std::runtime_error(what), failure_(failure), libraryStatus_(libraryStatus) {}
    Failure Kind() const { return failure_; }
    // OpenPort's or SendCommand's status, or the device's result word.
    int LibraryStatus() const { return libraryStatus_; }
    // For kTransferEnded: the scan status and its detail; pages taken before.
    int ScanStatus() const { return scanStatus_; }
    int ScanDetail() const { return scanDetail_; }
    int PagesTaken() const { return pagesTaken_; }
    Error& WithTransfer(int pagesTaken, int scanStatus = 0, int scanDetail = 0) {
        pagesTaken_ = pagesTaken;
        scanStatus_ = scanStatus;
        scanDetail_ = scanDetail;
        return *this;
    }

private:
    Failure failure_;
    int libraryStatus_;
    int scanStatus_ = 0;
    int scanDetail_ = 0;
    int pagesTaken_ = 0;
};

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
    // A page was taken (decoded or not).
    virtual void PageDone(int /*page*/) {}
};

// Which device the session opens as the library's port.
struct DeviceChoice {
    enum class Kind { kNone, kPath, kObject, kRegistered };
    Kind kind = Kind::kNone;
    std::string path;                                // kPath: a character device
    std::shared_ptr<qm::platform::Device> device;    // kObject: served in this process

    static DeviceChoice Path(std::string p) { return {Kind::kPath, std::move(p), nullptr}; }
    static DeviceChoice Object(std::shared_ptr<qm::platform::Device> d) { return {Kind::kObject, {}, std::move(d)}; }
    // The caller has registered the port device with the platform layer itself.
    static DeviceChoice Registered() { return {Kind::kRegistered, {}, nullptr}; }
    std::string Describe() const;
};

// One page handed over by the library: the path of its BMP, which the page
// owns (the file is deleted with the page unless Release()d).
class Page {
public:
    Page() = default;
    Page(int number, std::string bmpPath) : number_(number), path_(std::move(bmpPath)) {}
    ~Page();
    Page(Page&& other) noexcept;
    Page& operator=(Page&& other) noexcept;
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;

    int Number() const { return number_; }
    // False when the page arrived but the library could not decode it.
    bool Decoded() const { return !path_.empty(); }
    const std::string& BmpPath() const { return path_; }
    // Hands the file over to the caller, who then deletes it.
    std::string Release();

private:
    int number_ = 0;
    std::string path_;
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

    // Sends one command and returns its result record. Throws Error when the
    // library reports a failure (no reply, failed or refused write); the
    // device's result word is left for the caller to judge.
    CommandResult Command(int code, int arg1 = 0, int arg2 = 0, int arg3 = 0, int arg4 = 0);

    // After START or FILESTART of `box`/`file` (the numbers CANCEL needs):
    // readies the session for `total` pages (0: until the device ends it).
    void BeginTransfer(int total, int box, int file);

    // FILESTART of a stored file in `coding` (0: its own), the library's
    // transfer state put back to idle first; the pages then come from
    // NextPage. Throws Error (kRefused with the device's result word).
    FileInfo StartFile(int box, int file, int coding = 0);
    // START: scans the sheets in the feeder in `coding` (0: the device's
    // choice). The page total is learnt from the file information the
    // library posts meanwhile (TransferTotal(), 0 until it came). Throws
    // kFeederEmpty when the feeder is empty, else as Command() does.
    void StartFeeder(int coding = 0);
    // PAGESTART of one stored page, the library's transfer state put back
    // to idle first, and the page taken (TakePreview). `info` receives the
    // file information. Throws as StartFile and TakePreview do.
    Page Preview(int box, int file, int page, int coding = 0, FileInfo* info = nullptr);
    // Pages of the transfer in progress as far as known (0: unknown).
    int TransferTotal() const { return total_; }
    // After NextPage threw kPaperJam: TREATERROR 1, the scan goes on with the
    // sheet that jammed, pages numbered on. Throws Error as Command() does.
    void ResumeAfterJam();
    // After kPaperJam: TREATERROR 0, the rest of the scan is given up.
    void GiveUpAfterJam();
    bool Jammed() const { return jammed_; }
    // Stops the transfer in progress (CANCEL, the page handshake kept going
    // meanwhile) and keeps the connection open for the next one.
    void CancelTransfer();
    // The next page of the transfer; nullopt once `total` pages have come or
    // the device ended the transfer normally. Throws Error on the watchdog,
    // on an early end (kTransferEnded, with the scan status) and after
    // Cancel() (kCancelled); in each case CANCEL has been sent where it
    // applies and the session is closed. Pages taken before are the caller's.
    std::optional<Page> NextPage();
    // After PAGESTART: the preview page. Throws Error as NextPage does.
    Page TakePreview(int box, int file, int number);

    // Ends the transfer in progress: CANCEL for its box and file (the page
    // handshake kept going meanwhile), then the session is closed. For a
    // caller that stops taking pages (its output failed, its user left).
    void AbortTransfer();

    // Asks the transfer in progress to stop. Safe from any thread and from a
    // signal handler: it only sets a flag that NextPage and TakePreview read.
    void Cancel() { cancel_.store(true); }
    bool CancelRequested() const { return cancel_.load(); }
    // Forgets a Cancel() request (a host that goes on with a new transfer).
    void ClearCancel() { cancel_.store(false); }

    // Ends the connection, unregisters the device, frees what is left.
    void Close();

    // Gaps in the image data reported so far; pages that could not be decoded.
    int LostPacketReports() const { return lostPackets_; }
    int UndecodedPages() const { return undecoded_; }

private:
    struct LibraryMessages {
        std::mutex mutex;
        std::vector<std::string> texts;
    };

    void Pump();
    void HandleMain(const MSG& msg);
    void HandleProgress(const MSG& msg);
    void FlushLibraryMessages();
    Page TakeBlock(int number, HGLOBAL block);
    void SendCancel();
    void ResetLibrary();
    [[noreturn]] void FailFeederEmpty();
    // After the last page: waits a little for the device's closing status, so
    // that it does not end the next transfer.
    void AwaitTransferEnd();
    [[noreturn]] void FailTransfer(Error error);
    void DrainWindows();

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

    // The transfer in progress.
    int total_ = 0;
    int box_ = 0;
    int file_ = 0;
    int taken_ = 0;
    bool transferOver_ = false;
    int transferStatus_ = 0;
    int transferDetail_ = 0;
    bool watchdog_ = false;
    bool feeder_ = false;          // a START transfer: its total comes as file information
    bool feederEmpty_ = false;     // notice 1 arrived during the transfer
    bool jammed_ = false;          // a jam waits for TREATERROR
    HGLOBAL previewBlock_ = nullptr;
    bool previewArrived_ = false;
    int lostPackets_ = 0;
    int undecoded_ = 0;

    std::shared_ptr<LibraryMessages> boxes_ = std::make_shared<LibraryMessages>();
};

// Failure for a status of OpenPort / SendCommand, and a line saying what it means.
Error OpenFailure(int status, const DeviceChoice& device);
Error CommandFailure(int status, const std::string& what);

// The library's clock run `scale` times faster than real time (for tests):
// its reply waits, write pauses and data watchdog shrink alike.
std::shared_ptr<qm::platform::Clock> MakeScaledClock(unsigned scale);

}  // namespace qm::host
