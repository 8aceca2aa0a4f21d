// The few system services the tool needs beyond the platform layer and the
// C++ library: the terminal check and the ending signals (files are in
// output_file.h).
#pragma once

#include <atomic>
#include <string>

namespace qm::host {
class Session;
}

namespace qmtool {

// True when the descriptor is a terminal.
bool IsTerminal(int fd);

// From here on SIGINT, SIGTERM and SIGHUP only raise a flag that Interrupted()
// reads and ask the session being watched, if any, to cancel its transfer.
// The run then has a moment to cancel, close and clean up by itself; when it
// is not done by then, or at a second signal, or at once when no session is
// watched, the temporary files are removed and the process ends with
// 128 + the signal's number.
void CatchSignals();
// For a command whose steps are short and that removes what it made when it
// ends early: the signals only raise the flag, which the command reads
// between its steps (no thread waits for them).
void CatchSignalsToFlag();
bool Interrupted();
// The flag itself (non-zero once a signal came), for work that polls it.
const std::atomic<int>* InterruptFlag();
// 128 + the number of the first signal caught (130 for SIGINT), 0 before any.
int SignalExitStatus();
void WatchInterrupt(qm::host::Session* session);

}  // namespace qmtool
