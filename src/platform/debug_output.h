// The system's own debug output beside the trace sink: the part of the debug
// trace that differs between the two sides (debug.cpp is shared).
#pragma once

#include <string>

namespace qm::platform::detail {

// Where the default sink sends each line besides standard error
// (QUELMORN_DEBUG=1): the debugger's output on Windows, nowhere on POSIX.
void SystemDebugOutput(const std::string& line);

// Hands a line to the installed sink, or to the default one.
void EmitDebugLine(const std::string& line);

}  // namespace qm::platform::detail
