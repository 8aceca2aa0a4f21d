// The tool on the host layer: opens the device its options name, turns the
// host layer's failures into the tool's exit statuses and error lines, and
// shows progress and warnings on standard error.
#pragma once

#include <atomic>
#include <string>

#include "host/replies.h"
#include "host/session.h"
#include "options.h"
#include "progress.h"

namespace qmtool {

class ToolHost final : public qm::host::Observer {
public:
    // `command` names the subcommand in messages ("quelmorn scan: ...").
    ToolHost(std::string command, bool showProgress);
    ~ToolHost() override;
    ToolHost(const ToolHost&) = delete;
    ToolHost& operator=(const ToolHost&) = delete;

    // Readies the device (the emulated scanner, or the character device) and
    // opens the port. 0, or the exit status after the error line.
    int Open(const DeviceOptions& device);
    // Sends one command: 0 when the device replied, otherwise the exit status
    // after the error line.
    int Command(int code, int arg1, int arg2, int arg3, int arg4, CommandResult* result);
    // The exit status of a failure, after its error line; `countPages` adds
    // how many pages of a transfer were kept.
    int Fail(const qm::host::Error& error, bool countPages = false);
    // Ends the connection and removes the emulated device. The run's folder
    // of temporary files goes with the object.
    void Close();
    // After a transfer: when the library reported a local file it could not
    // make or write (a structured report naming the file and the reason),
    // the error line and exit status 1; else 0.
    int LocalFailureStatus();

    qm::host::Session& Session() { return session_; }
    // Pages whose information has come so far (from any thread).
    int PagesStarted() const { return pagesStarted_.load(); }
    // The library's clock runs this many times faster than real time.
    unsigned TimeScale() const { return timeScale_; }
    Progress& Bar() { return progress_; }

    void Error(const std::string& line);
    void Warning(const std::string& line) override;
    void PageStarts(int page, int sizeKb) override;
    void Packet(int sequence) override;
    void PageDone(int page) override;

private:
    std::string command_;
    Progress progress_;
    qm::host::Session session_{this};
    bool emulated_ = false;
    bool clockInstalled_ = false;
    unsigned timeScale_ = 1;
    std::atomic<int> pagesStarted_{0};
};

// The exit status for a failure of the host layer: the one conversion of
// host::Error to the tool's statuses.
int ExitStatusFor(qm::host::ErrorKind kind);

}  // namespace qmtool
