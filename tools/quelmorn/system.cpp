// The tool's only direct use of POSIX (the library's is in its platform layer).
#include "system.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

#include "host/session.h"

namespace qmtool {

namespace {
std::atomic<bool> g_interrupted{false};
std::atomic<qm::host::Session*> g_watched{nullptr};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
static_assert(std::atomic<qm::host::Session*>::is_always_lock_free, "read from a signal handler");

extern "C" void OnInterrupt(int) {
    g_interrupted.store(true);
    if (qm::host::Session* session = g_watched.load()) session->Cancel();
}
}  // namespace

bool IsTerminal(int fd) { return isatty(fd) == 1; }

void WatchInterrupt(qm::host::Session* session) {
    g_watched.store(session);
    if (session != nullptr && g_interrupted.load()) session->Cancel();
}

void CatchInterrupt() { std::signal(SIGINT, OnInterrupt); }

bool Interrupted() { return g_interrupted.load(); }

}  // namespace qmtool
