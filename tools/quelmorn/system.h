// The few system services the tool needs beyond the platform layer and the
// C++ library: the terminal check, the device variable, Ctrl-C.
#pragma once

#include <string>

namespace qmtool {

// True when the descriptor is a terminal.
bool IsTerminal(int fd);

// Sets QUELMORN_DEVICE for the library; false when it cannot be set.
bool SetDeviceVariable(const std::string& path);

// From here on Ctrl-C (SIGINT) only raises a flag that Interrupted() reads.
void CatchInterrupt();
bool Interrupted();

}  // namespace qmtool
