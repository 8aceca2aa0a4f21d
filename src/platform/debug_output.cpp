// The POSIX side of the debug output: OutputDebugStringA is the platform's
// own and goes to the trace sink; the system has no debugger output of its own.
#include <cstdio>
#include <string>

#include "debug_output.h"
#include "quelmorn/platform.h"

namespace qm::platform::detail {

void SystemDebugOutput(const std::string& /*line*/) {}

}  // namespace qm::platform::detail

namespace qm::win32 {

QM_PLATFORM_API void OutputDebugStringA(const char* text) {
    if (text == nullptr) {
        return;
    }
    try {
        qm::platform::detail::EmitDebugLine(std::string(text));
    } catch (...) {
        std::fputs("quelmorn: debug trace dropped\n", stderr);
    }
}

}  // namespace qm::win32
