// The tool's direct use of POSIX for signals and the terminal (the library's
// is in its platform layer).
#include "system.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "host/session.h"
#include "output_file.h"

namespace qmtool {

namespace {

// How long a cancelled run may take to stop by itself before it is ended.
constexpr int kGraceMs = 1300;

std::atomic<int> g_signal{0};
std::atomic<qm::host::Session*> g_watched{nullptr};
int g_wake[2] = {-1, -1};  // the handler's byte reaches the guard thread here
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");
static_assert(std::atomic<qm::host::Session*>::is_always_lock_free, "read from a signal handler");

extern "C" void OnSignal(int number) {
    const int saved = errno;
    int none = 0;
    g_signal.compare_exchange_strong(none, number);
    if (qm::host::Session* session = g_watched.load()) session->RequestCancel();
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(g_wake[1], &byte, 1);
    errno = saved;
}

bool WaitForByte(int timeoutMs) {
    pollfd fd{g_wake[0], POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&fd, 1, timeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char byte = 0;
        return ::read(g_wake[0], &byte, 1) == 1;
    }
}

[[noreturn]] void EndNow(const char* why) {
    RemoveTemporaryOutputs();
    const char head[] = "\nquelmorn: interrupted: ";
    [[maybe_unused]] ssize_t ignored = ::write(2, head, sizeof head - 1);
    ignored = ::write(2, why, std::strlen(why));
    ignored = ::write(2, "\n", 1);
    ::_exit(128 + g_signal.load());
}

// Waits for the first signal; then gives the run its grace, and ends the
// process when the grace runs out or a second signal comes.
void Guard() {
    while (!WaitForByte(-1)) {
    }
    if (g_watched.load() == nullptr) EndNow("nothing was running");
    if (WaitForByte(kGraceMs)) EndNow("a second signal; the temporary files are removed");
    EndNow("the library did not stop in time; the temporary files are removed");
}

}  // namespace

bool IsTerminal(int fd) { return isatty(fd) == 1; }

void WatchInterrupt(qm::host::Session* session) {
    g_watched.store(session);
    if (session != nullptr && g_signal.load() != 0) session->RequestCancel();
}

namespace {

bool g_caught = false;  // the handlers are installed

void InstallHandlers() {
    struct sigaction action {};
    action.sa_handler = OnSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int number : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(number, &action, nullptr);
    g_caught = true;
}

}  // namespace

void CatchSignals() {
    if (g_caught) return;
    if (::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) return;  // the default actions stay
    // The guard reads blocking; the handler's write must never block.
    ::fcntl(g_wake[0], F_SETFL, 0);
    std::thread(Guard).detach();
    InstallHandlers();
}

void CatchSignalsToFlag() {
    if (g_caught) return;
    InstallHandlers();  // the handler's wake-up byte has no pipe to go to
}

bool Interrupted() { return g_signal.load() != 0; }

const std::atomic<int>* InterruptFlag() { return &g_signal; }

int SignalExitStatus() {
    const int number = g_signal.load();
    return number != 0 ? 128 + number : 0;
}

}  // namespace qmtool
