// The one error type of the host side. It is made where a failure is seen
// (an export's status, a device reply, a message of the library, a file the
// host writes) and converted exactly once at each edge: the tool's exit
// statuses, the SANE statuses, and any host to come.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace qm::host {

// What went wrong. The library's own status, where there is one, travels
// with it in Error::LibraryStatus().
enum class ErrorKind {
    kNoDevice,       // the device file does not open (OpenPort 2), or no device was named
    kNotAnswering,   // no IEEE 1284 device ID (OpenPort 1)
    kPortTimeouts,   // the port time-outs cannot be read or set (OpenPort 6)
    kResources,      // windows, events or memory of the session cannot be made
    kWriteFailed,    // the device is not ready or the write failed (SendCommand 1)
    kPrinterBusy,    // the printer on LPT1: is busy (SendCommand 2)
    kNoReply,        // no reply within about 10 s (SendCommand 3)
    kRefused,        // the device's result word was not 0 (LibraryStatus() holds it)
    kTransferEnded,  // the device ended the transfer early (scan status in ScanStatus())
    kWatchdog,       // no data from the device for 20 s during a transfer
    kCancelled,      // the transfer was cancelled (a request, a signal, the connection closed)
    kFeederEmpty,    // START found no sheet in the document feeder (device notice 1)
    kPaperJam,       // a sheet jammed in the feeder (ScanDetail(): its number)
    kUndecodedPage,  // a page arrived but the library could not decode it
    kLocalFile,      // a local file cannot be written or read (Path(), Errno())
};
// Every kind, in order: for tables that must cover them all.
inline constexpr ErrorKind kAllErrorKinds[] = {
    ErrorKind::kNoDevice,      ErrorKind::kNotAnswering, ErrorKind::kPortTimeouts, ErrorKind::kResources,
    ErrorKind::kWriteFailed,   ErrorKind::kPrinterBusy,  ErrorKind::kNoReply,      ErrorKind::kRefused,
    ErrorKind::kTransferEnded, ErrorKind::kWatchdog,     ErrorKind::kCancelled,    ErrorKind::kFeederEmpty,
    ErrorKind::kPaperJam,      ErrorKind::kUndecodedPage, ErrorKind::kLocalFile,
};
const char* ErrorKindName(ErrorKind kind);

// One edge's conversion of kinds to its statuses, written as a table of
// these (one row per kind) and read with StatusForKind.
template <class Status>
struct KindStatus {
    ErrorKind kind;
    Status status;
};
template <class Status, std::size_t N>
constexpr Status StatusForKind(const KindStatus<Status> (&table)[N], ErrorKind kind, Status otherwise) {
    for (const KindStatus<Status>& row : table)
        if (row.kind == kind) return row.status;
    return otherwise;
}

class Error : public std::runtime_error {
public:
    Error(ErrorKind kind, const std::string& message, int libraryStatus = 0)
        : std::runtime_error(message), kind_(kind), libraryStatus_(libraryStatus) {}

    ErrorKind Kind() const { return kind_; }
    // OpenPort's or SendCommand's status, or the device's result word.
    int LibraryStatus() const { return libraryStatus_; }
    // The local file concerned, and the system's error number (0: none).
    const std::string& Path() const { return path_; }
    int Errno() const { return errno_; }
    std::string Message() const { return what(); }
    // For a transfer: pages taken before, the device's scan status and its
    // detail (a jam's sheet).
    int PagesTaken() const { return pagesTaken_; }
    int ScanStatus() const { return scanStatus_; }
    int ScanDetail() const { return scanDetail_; }

    Error& WithFile(std::string path, int errorNumber) {
        path_ = std::move(path);
        errno_ = errorNumber;
        return *this;
    }
    Error& WithTransfer(int pagesTaken, int scanStatus = 0, int scanDetail = 0) {
        pagesTaken_ = pagesTaken;
        scanStatus_ = scanStatus;
        scanDetail_ = scanDetail;
        return *this;
    }

private:
    ErrorKind kind_;
    int libraryStatus_;
    std::string path_;
    int errno_ = 0;
    int pagesTaken_ = 0;
    int scanStatus_ = 0;
    int scanDetail_ = 0;
};

struct DeviceChoice;

// The error for a status of OpenPort / SendCommand, with a line saying what
// it means.
Error OpenFailure(int status, const DeviceChoice& device);
Error CommandFailure(int status, const std::string& what);
// The name of a command code in messages ("START", "command 1234").
std::string CommandName(int code);
// A text from the library, a file or the device made fit to print: control
// characters and bytes above 126 as \xNN, at most `limit` characters kept
// ("..." then ends it).
std::string EscapedText(const std::string& text, std::size_t limit = 512);

}  // namespace qm::host
