// The few system services the tool needs beyond the platform layer and the
// C++ library: the terminal check and Ctrl-C.
#pragma once

#include <string>

namespace qm::host {
class Session;
}

namespace qmtool {

// True when the descriptor is a terminal.
bool IsTerminal(int fd);

// From here on Ctrl-C (SIGINT) only raises a flag that Interrupted() reads,
// and asks the session being watched, if any, to cancel its transfer.
void CatchInterrupt();
bool Interrupted();
void WatchInterrupt(qm::host::Session* session);

}  // namespace qmtool
