// qm-pty-scanner: the emulated scanner in a process of its own, behind the
// slave side of a raw-mode pseudo-terminal, so that the port library reaches
// it as it reaches a printer-class character device: open, poll, read, write.
//
//   qm-pty-scanner --announce FILE [--emulate PAGE ...] [--emulate-fault LIST]
//                  [--coding mh|mr|mmr] [--resolution N]
//
// The page and fault options are the tool's --emulate options. Once the pty
// is ready its path is written to FILE (under a temporary name, then renamed
// into place); the program then serves the device until SIGTERM or SIGINT.
// The device-ID request is not a terminal's: the test preload library answers
// it for the pty.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "emulator/device.h"
#include "options.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void OnStop(int) { g_stop = 1; }

constexpr int kPollMs = 2;
constexpr DWORD kChunk = 4096;

int Fail(const std::string& what) {
    std::fprintf(stderr, "qm-pty-scanner: %s: %s\n", what.c_str(), std::strerror(errno));
    return 1;
}

bool Announce(const std::string& file, const std::string& path) {
    const std::string temporary = file + ".part";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << path << '\n';
        if (!out.flush()) return false;
    }
    return std::rename(temporary.c_str(), file.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string announce;
    std::vector<std::string> args;  // the tool's device options
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--announce" && i + 1 < argc) {
            announce = argv[++i];
        } else {
            args.push_back(arg);
        }
    }
    if (std::find(args.begin(), args.end(), "--emulate") == args.end()) args.insert(args.begin(), "--emulate");
    qmtool::ToolOptions options;
    std::string problem;
    if (announce.empty() ||
        !qmtool::ParseToolOptions(args, qmtool::kAcceptCoding | qmtool::kAcceptResolution, &options, &problem)) {
        std::fprintf(stderr, "qm-pty-scanner: %s\n", announce.empty() ? "--announce FILE is needed" : problem.c_str());
        return 2;
    }

    std::shared_ptr<qm::emulator::EmulatedDevice> device;
    try {
        qm::emulator::DocumentStore store;
        if (options.device.pages.empty()) {
            store = qm::emulator::DocumentStore::WithSampleDocument();
        } else {
            qm::emulator::FileOptions fileOptions;
            if (options.device.storeCoding != 0) {
                fileOptions.coding = static_cast<qm::emulator::Coding>(options.device.storeCoding);
            }
            // As the tool's emulated scanner: box 1, file 1, and the feeder.
            store = qm::emulator::DocumentStore::WithImages(options.device.pages, fileOptions,
                                                            options.device.resolution);
        }
        device = std::make_shared<qm::emulator::EmulatedDevice>(std::move(store), options.device.config);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qm-pty-scanner: %s\n", e.what());
        return 1;
    }
    // Reads hand over what is queued at once, as the port library's poll expects.
    COMMTIMEOUTS immediate{0xFFFFFFFFu, 0, 0, 0, 0};
    device->SetTimeouts(immediate);

    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return Fail("no pseudo-terminal");
    const char* name = ptsname(master);
    if (name == nullptr) return Fail("ptsname");
    const std::string slavePath = name;
    // The slave stays open here too: the terminal settings then last across
    // the host's opens and closes, and the line hangs up only when this
    // process ends.
    const int slave = open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) return Fail("open " + slavePath);
    termios raw{};
    if (tcgetattr(slave, &raw) != 0) return Fail("tcgetattr");
    cfmakeraw(&raw);
    if (tcsetattr(slave, TCSANOW, &raw) != 0) return Fail("tcsetattr");
    if (fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK) != 0) return Fail("fcntl");

    struct sigaction stop {};
    stop.sa_handler = OnStop;
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);

    if (!Announce(announce, slavePath)) return Fail("cannot write " + announce);

    std::vector<unsigned char> buffer(kChunk);
    std::string pending;  // read from the device, not yet taken by the pty
    while (!g_stop) {
        pollfd p{master, static_cast<short>(POLLIN | (pending.empty() ? 0 : POLLOUT)), 0};
        const int ready = poll(&p, 1, kPollMs);
        if (ready < 0 && errno != EINTR) return Fail("poll");
        if (ready > 0 && (p.revents & POLLIN) != 0) {
            const ssize_t n = read(master, buffer.data(), buffer.size());
            if (n > 0) {
                DWORD written = 0;
                device->Write(buffer.data(), static_cast<DWORD>(n), &written);
            }
        }
        if (pending.empty()) {
            DWORD got = 0;
            if (device->Read(buffer.data(), kChunk, &got) && got > 0) {
                pending.assign(reinterpret_cast<const char*>(buffer.data()), got);
            }
        }
        if (!pending.empty()) {
            const ssize_t n = write(master, pending.data(), pending.size());
            if (n > 0) pending.erase(0, static_cast<std::size_t>(n));
        }
    }
    close(slave);
    close(master);
    return 0;
}
