// The Windows side of the debug output: each trace line also goes to the
// debugger's output.
#include <string>

#include "../debug_output.h"
#include "quelmorn/platform.h"

namespace qm::platform::detail {

void SystemDebugOutput(const std::string& line) { ::OutputDebugStringA(line.c_str()); }

}  // namespace qm::platform::detail
