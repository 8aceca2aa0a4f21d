/*
 * Turns status numbers, command codes and raw text into something a person can read. The session
 * passes a failed status to OpenFailure() or CommandFailure(), which build the Error and leave the
 * throwing to the caller. Such an Error pairs a kind, for the program to branch on, with a
 * sentence for the user and the status as it came. No function here keeps state.
 */
#include "host/error.h"

#include <cstdio>

#include "host/session.h"
#include "quelmorn/quelmorn.h"

namespace qm::host {

// The switch has no default, so a compiler that checks enum switches can point out a kind added
// without a name. A value outside the enum ends at "unknown".
const char* ErrorKindName(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::kNoDevice: return "no device";
        case ErrorKind::kNotAnswering: return "not answering";
        case ErrorKind::kPortTimeouts: return "port time-outs";
        case ErrorKind::kResources: return "resources";
        case ErrorKind::kWriteFailed: return "write failed";
        case ErrorKind::kPrinterBusy: return "printer busy";
        case ErrorKind::kNoReply: return "no reply";
        case ErrorKind::kRefused: return "refused";
        case ErrorKind::kTransferEnded: return "transfer ended";
        case ErrorKind::kWatchdog: return "watchdog";
        case ErrorKind::kCancelled: return "cancelled";
        case ErrorKind::kFeederEmpty: return "feeder empty";
        case ErrorKind::kPaperJam: return "paper jam";
        case ErrorKind::kUndecodedPage: return "undecoded page";
        case ErrorKind::kLocalFile: return "local file";
    }
    return "unknown";
}

// For a failed open only: there is no success case, so QM_OPEN_OK would also come out as "the port
// did not open".
Error OpenFailure(int status, const DeviceChoice& device) {
    switch (status) {
        case QM_OPEN_NO_DEVICE:
            return Error(ErrorKind::kNoDevice,
                         device.kind == DeviceChoice::Kind::kPath
                             ? "no scanner at " + device.Describe() + " (the device file does not open)"
                             : device.Describe() + " cannot be opened",
                         status);
        case QM_OPEN_NOT_READY:
            return Error(ErrorKind::kNotAnswering, "the device does not answer (no IEEE 1284 device ID)", status);
        case QM_OPEN_TIMEOUTS:
            return Error(ErrorKind::kPortTimeouts, "the port time-outs cannot be read or set", status);
        default:
            return Error(ErrorKind::kNoDevice, "the port did not open (status " + std::to_string(status) + ")",
                         status);
    }
}

// Covers a command that got no usable answer. A refusal the device sends back in its reply is a
// different case, which the session reports as kRefused.
Error CommandFailure(int status, const std::string& what) {
    switch (status) {
        case QM_ERR_BUSY:
            return Error(ErrorKind::kPrinterBusy,
                         what + ": the printer on LPT1: is busy; the scanner shares its port (try again when it is done)",
                         status);
        case QM_ERR_NO_REPLY:
            return Error(ErrorKind::kNoReply, what + ": the device did not reply within 10 s", status);
        case QM_ERR_WRITE:
            return Error(ErrorKind::kWriteFailed, what + ": the device is not ready or the write to it failed",
                         status);
        default:
            return Error(ErrorKind::kWriteFailed, what + ": the command failed with status " + std::to_string(status),
                         status);
    }
}

std::string CommandName(int code) {
    switch (code) {
        case QM_CMD_START: return "START";
        case QM_CMD_TREATERROR: return "TREATERROR";
        case QM_CMD_FILESTART: return "FILESTART";
        case QM_CMD_PAGESTART: return "PAGESTART";
        case QM_CMD_CANCEL: return "CANCEL";
        case QM_CMD_DEL: return "DEL";
        case QM_CMD_BOXINFO: return "BOXINFO";
        case QM_CMD_FILEINFO: return "FILEINFO";
        case QM_CMD_GETNAME: return "GETNAME";
        case QM_CMD_ALLBOXINFO: return "ALLBOXINFO";
        case QM_CMD_VERSION: return "VERSION";
        default: return "command " + std::to_string(code);
    }
}

// The limit is tested against the output before each character, so an escape may run past it: with
// limit 4, "abc" and a line feed give the 7 characters abc\x0A, and one character more would add
// only the dots.
std::string EscapedText(const std::string& text, std::size_t limit) {
    std::string out;
    for (const char ch : text) {
        if (out.size() >= limit) {
            out += "...";
            break;
        }
        const auto byte = static_cast<unsigned char>(ch);
        // The backslash is escaped as well, so a \x0A already in the text cannot be mistaken for
        // an escaped byte.
        if (byte < 0x20 || byte > 0x7E || byte == '\\') {
            // Four characters and the terminating null.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            out += escaped;
        } else {
            out += ch;
        }
    }
    return out;
}

}  // namespace qm::host
