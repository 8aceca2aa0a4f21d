// The tool's only direct use of POSIX (the library's is in its platform layer).
#include "system.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

#include "quelmorn/platform.h"

namespace qmtool {

namespace {
std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

extern "C" void OnInterrupt(int) { g_interrupted.store(true); }
}  // namespace

bool IsTerminal(int fd) { return isatty(fd) == 1; }

bool SetDeviceVariable(const std::string& path) {
    return setenv(qm::platform::kDeviceEnvironment, path.c_str(), 1) == 0;
}

void CatchInterrupt() { std::signal(SIGINT, OnInterrupt); }

bool Interrupted() { return g_interrupted.load(); }

}  // namespace qmtool
