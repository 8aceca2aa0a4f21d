// Subcommands of the quelmorn tool. Each lives in its own cmd_*.cpp file and
// takes the arguments after its name; it returns the process exit status.
#pragma once

#include <string>
#include <vector>

namespace qmtool {

// Exit statuses. Every subcommand uses the ones that apply to it; the table is
// printed by each --help that talks to the device (kExitStatusHelp).
inline constexpr int kExitOk = 0;
inline constexpr int kExitFileError = 1;      // a file cannot be read or written
inline constexpr int kExitUsage = 2;          // bad arguments
inline constexpr int kExitNoDevice = 3;       // the device file did not open (OpenPort 2)
inline constexpr int kExitNotAnswering = 4;   // no answer to the device-ID query (OpenPort 1)
inline constexpr int kExitPortTimeouts = 5;   // the port time-outs could not be read or set (OpenPort 6)
inline constexpr int kExitNoReply = 6;        // no reply to a command within about 10 s
inline constexpr int kExitWriteFailed = 7;    // the device was not ready or a write failed
inline constexpr int kExitPrinterBusy = 8;    // the write was refused: the printer on LPT1: is busy
inline constexpr int kExitWatchdog = 9;       // no data for 20 s in a transfer (pages so far kept)
inline constexpr int kExitRefused = 10;       // the device refused the command or ended the transfer early
inline constexpr int kExitPageFailed = 11;    // a page arrived but could not be decoded
inline constexpr int kExitFeederEmpty = 12;   // START found no paper in the feeder
inline constexpr int kExitPaperJam = 13;      // the paper jammed (pages before it kept; --resume goes on)
// A signal ends a run with 128 + its number: 130 SIGINT, 143 SIGTERM, 129 SIGHUP.
inline constexpr int kExitInterrupted = 130;

extern const char* const kExitStatusHelp;

int RunDecode(const std::vector<std::string>& args);
extern const char* const kDecodeUsage;
int RunScan(const std::vector<std::string>& args);
int RunPreview(const std::vector<std::string>& args);
int RunList(const std::vector<std::string>& args);
int RunDelete(const std::vector<std::string>& args);
int RunDevices(const std::vector<std::string>& args);
int RunServe(const std::vector<std::string>& args);

}  // namespace qmtool
