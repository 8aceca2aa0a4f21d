// The tool's side of the port library: it plays the data source. It owns the
// two windows (results, progress) and the two events (page ready: manual
// reset; next page: auto-reset), opens the port, sends the commands, follows
// the messages and the page handshake, and frees every block it receives.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "options.h"
#include "progress.h"
#include "quelmorn/quelmorn.h"

namespace qm::emulator {
class EmulatedDevice;
}

namespace qmtool {

class HostSession {
public:
    // `command` names the subcommand in messages ("quelmorn scan: ...").
    HostSession(std::string command, bool showProgress);
    ~HostSession();
    HostSession(const HostSession&) = delete;
    HostSession& operator=(const HostSession&) = delete;

    // Readies the device (the emulated scanner, or QUELMORN_DEVICE set to
    // --device) and opens the port. 0, or the exit status after the error
    // line has been printed.
    int Open(const DeviceOptions& device);

    // Sends one command: 0 when the device replied, otherwise the exit status
    // after the error line (no reply, a failed or refused write).
    int Command(const std::string& what, int code, int arg1, int arg2, int arg3, int arg4,
                CommandResult* result);

    // Called with each page that arrives: its number (1-based, in arrival
    // order) and the path of the library's BMP (deleted by the session
    // afterwards). Returns 0, or an exit status that stops the transfer.
    using PageHandler = std::function<int(int number, const std::string& bmpPath)>;

    // After FILESTART: takes pages until `total` have come (0: until the
    // device ends the transfer). Ctrl-C, the data watchdog or a failing
    // handler cancel the transfer (CANCEL for box and file); pages already
    // handled stay. Returns 0 or the exit status.
    int ReceiveFile(int total, int box, int file, const PageHandler& take);
    // After PAGESTART: waits for the preview page and hands it to `take` as
    // page `number`.
    int ReceivePreview(int box, int file, int number, const PageHandler& take);

    // Ends the connection, removes the emulated device, frees what is left.
    void Close();

    void Error(const std::string& line);
    void Warning(const std::string& line);
    int LostPacketReports() const { return lostPackets_; }
    int UndecodedPages() const { return undecoded_; }
    bool InterruptedNow();

private:
    void Pump();
    void HandleMain(const MSG& msg);
    void HandleProgress(const MSG& msg);
    void FlushLibraryMessages();
    int TakePage(int number, const PageHandler& take);
    int CancelTransfer(int box, int file, int exitStatus);
    void DrainWindows();

    std::string command_;
    Progress progress_;
    HWND main_ = nullptr;
    HWND progressWnd_ = nullptr;
    HANDLE bmpEvent_ = nullptr;
    HANDLE nextEvent_ = nullptr;
    bool open_ = false;
    bool clockInstalled_ = false;
    std::shared_ptr<qm::emulator::EmulatedDevice> device_;

    // What the messages said.
    bool transferOver_ = false;
    int transferStatus_ = 0;
    int transferDetail_ = 0;
    bool watchdog_ = false;
    HGLOBAL previewBlock_ = nullptr;
    bool previewArrived_ = false;
    int lostPackets_ = 0;
    int undecoded_ = 0;
    int currentPage_ = 1;

    // Message boxes of the library, raised on whatever thread it runs on and
    // printed by the session's thread.
    struct LibraryMessages {
        std::mutex mutex;
        std::vector<std::string> texts;
    };
    std::shared_ptr<LibraryMessages> boxes_ = std::make_shared<LibraryMessages>();
};

// The exit status and the error line for a failed SendCommand status.
int CommandFailure(int status, std::string* line);

}  // namespace qmtool

namespace qmtool {

// What a non-zero result word of a device reply means.
std::string DeviceResultText(int word);

// Little-endian (machine order) words of a CommandResult.
int ResultWord(const CommandResult& result, int offset);
long ResultLong(const CommandResult& result, int offset);

}  // namespace qmtool
