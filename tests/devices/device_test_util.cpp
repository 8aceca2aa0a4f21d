/*
 * Runs helper programs as child processes for the device tests and builds the two services they
 * need: an emulated scanner behind a pty, and a private cupsd. Each child goes through
 * ChildProcess, which finds the program, collects its output in one file and polls waitpid, so no
 * wait outlasts its deadline by much. PtyScanner and CupsServer each own such a child and poll
 * until it can be used: the first for an announce file, the second for a socket that accepts a
 * connection. CupsServer::Start has to succeed before Client is called, because the client
 * programs reach the daemon through the socket in its folder.
 */
#include "device_test_util.h"

#include "tool_test_util.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace qmtest {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A file that cannot be opened reads as empty text, so output and logs may be asked for before
// they exist.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The program's path: as given when it has a slash, else the first match on
// PATH or in the system directories where CUPS keeps its admin programs.
std::string FindProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    std::string dirs = "/usr/sbin:/sbin:/usr/bin:/bin";
    // PATH goes in front, so its programs win over the system directories, which still serve when
    // PATH leaves out the sbin folders.
    if (const char* path = std::getenv("PATH")) dirs = std::string(path) + ":" + dirs;
    std::istringstream in(dirs);
    for (std::string dir; std::getline(in, dir, ':');) {
        if (dir.empty()) continue;
        const std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                           const fs::path& scratch) {
    static int runs = 0;
    // Process id plus a running count keeps the output files apart when several children share one
    // scratch folder.
    outPath_ = (scratch / ("child-" + std::to_string(getpid()) + "-" + std::to_string(++runs) + ".out")).string();
    std::vector<std::string> argStrings = args;
    // A program that is not found adds no test failure here: pid_ stays -1 and Wait() reports 127,
    // as a shell does.
    if (argStrings.empty() || (argStrings[0] = FindProgram(argStrings[0])).empty()) return;
    pid_ = SpawnProcess(argStrings, env, {}, outPath_, outPath_);
    if (pid_ < 0) ADD_FAILURE() << "fork failed";
}

ChildProcess::~ChildProcess() {
    if (!Running()) return;
    Signal(SIGTERM);
    if (Wait(5s) == -1) {
        Signal(SIGKILL);
        Wait(5s);
    }
}

// Not a plain query: Wait(0ms) still makes one waitpid call, so a child that has ended is reaped
// here and its status kept.
bool ChildProcess::Running() { return pid_ > 0 && status_ == -1 && Wait(0ms) == -1; }

void ChildProcess::Signal(int signal) {
    // Once status_ is set the child has been reaped and the system may reuse its process id, so a
    // signal could hit a stranger.
    if (pid_ > 0 && status_ == -1) kill(pid_, signal);
}

int ChildProcess::Wait(std::chrono::milliseconds deadline) {
    if (pid_ <= 0) return 127;
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (status_ == -1) {
        int raw = 0;
        const pid_t done = waitpid(pid_, &raw, WNOHANG);
        if (done == pid_) {
            // Exit code 3 gives 3, and death by SIGKILL (9) gives 128 + 9 = 137. Neither form is
            // negative, which leaves -1 free to mean that no end has been seen.
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            break;
        }
        if (done < 0 || std::chrono::steady_clock::now() >= end) break;
        std::this_thread::sleep_for(10ms);
    }
    return status_;
}

std::string ChildProcess::Output() const { return ReadText(outPath_); }

CommandResultText RunProgram(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                             const fs::path& scratch, std::chrono::milliseconds deadline) {
    ChildProcess child(args, env, scratch);
    CommandResultText result;
    // On a time-out the status stays -1; the output so far is read first, then the child's
    // destructor ends the program on return.
    result.status = child.Wait(deadline);
    result.output = child.Output();
    return result;
}

std::vector<std::string> PtyScanner::Arguments(const std::vector<std::string>& options,
                                               const std::string& announce) {
    std::vector<std::string> args = {QM_PTY_SCANNER_PATH, "--announce", announce};
    args.insert(args.end(), options.begin(), options.end());
    return args;
}

// The members are initialised in declaration order: announce_ must stay before process_, whose
// arguments contain it. The object's address keeps the names of scanners alive together distinct.
PtyScanner::PtyScanner(const std::vector<std::string>& options, const fs::path& scratch)
    : announce_((scratch / ("pty-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)))).string()),
      process_(Arguments(options, announce_), {}, scratch) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end && process_.Running()) {
        if (fs::exists(announce_)) {
            path_ = ReadText(announce_);
            while (!path_.empty() && path_.back() == '\n') path_.pop_back();
            return;
        }
        std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the pty scanner did not come up: " << process_.Output();
}

std::map<std::string, std::string> FakePrinterPort(const std::string& device, const std::string& deviceId,
                                                   std::size_t maxRead) {
    std::map<std::string, std::string> env = {{"LD_PRELOAD", QM_FAKE_LP_LIBRARY}, {"QM_FAKE_LP_PATH", device}};
    // Left out rather than set empty: the preload library tests only whether the variable exists
    // before it answers the request itself.
    if (!deviceId.empty()) env["QM_FAKE_LP_ID"] = deviceId;
    if (maxRead > 0) env["QM_FAKE_LP_MAX_READ"] = std::to_string(maxRead);
    return env;
}

std::vector<std::string> LeftoverTemporaryFiles(const fs::path& dir) {
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("IMD", 0) == 0 || name.rfind("DEC", 0) == 0) left.push_back(name);
    }
    return left;
}

CupsServer::CupsServer() {
    // A short path: the socket's name must fit a sockaddr_un.
    char pattern[] = "/tmp/qm-cups-XXXXXX";
    // mkdtemp writes the final name into the array. On failure dir_ stays empty, which Start()
    // checks.
    if (mkdtemp(pattern) == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        return;
    }
    dir_ = pattern;
}

CupsServer::~CupsServer() {
    daemon_.reset();  // SIGTERM by its process id, and wait
    std::error_code ignored;
    // The daemon writes into this folder, so it goes only after the daemon. The error_code
    // overload keeps a failed removal from throwing out of the destructor.
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
}

bool CupsServer::Start(std::string* problem) {
    if (dir_.empty()) {
        *problem = "no private directory";
        return false;
    }
    const std::string cupsd = FindProgram("cupsd");
    if (cupsd.empty()) {
        *problem = "cupsd is not installed (Debian package cups-daemon)";
        return false;
    }
    for (const char* sub : {"spool", "cache", "state", "log", "tmp", "ppd"}) fs::create_directories(dir_ / sub);
    const std::string d = dir_.string();
    {
        std::ofstream conf(dir_ / "cupsd.conf");
        // The socket name here must match socketPath below and ClientEnv().
        conf << "Listen " << d << "/cups.sock\n"
             << "LogLevel warn\nWebInterface No\nBrowsing No\nDefaultAuthType None\n"
             << "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
             << "<Location /admin>\n  Order allow,deny\n  Allow all\n</Location>\n"
             << "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n";
        std::ofstream files(dir_ / "cups-files.conf");
        files << "FileDevice Yes\nServerRoot " << d << "\nRequestRoot " << d << "/spool\nCacheDir " << d
              << "/cache\nStateDir " << d << "/state\nTempDir " << d << "/tmp\nAccessLog " << d
              << "/log/access_log\nErrorLog " << d << "/log/error_log\nPageLog " << d << "/log/page_log\n"
              << "SystemGroup root\nSandboxing relaxed\n";
        // Flushing brings write errors to light; the end of this block closes both files before
        // cupsd reads them.
        if (!conf.flush() || !files.flush()) {
            *problem = "cannot write the configuration in " + d;
            return false;
        }
    }
    // With -f cupsd stays in the foreground, so the process id held is the daemon's own and
    // Running() tells the truth about it.
    daemon_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{cupsd, "-f", "-c", d + "/cupsd.conf", "-s", d + "/cups-files.conf"},
        std::map<std::string, std::string>{}, dir_);
    const std::string socketPath = d + "/cups.sock";
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
        if (!daemon_->Running()) break;
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
        // A connection proves that cupsd is listening, which the mere presence of the socket file
        // would not. Each try takes a fresh socket.
        const bool up = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (fd >= 0) close(fd);
        if (up) return true;
        std::this_thread::sleep_for(50ms);
    }
    *problem = "cupsd did not come up on " + socketPath + ": " + daemon_->Output() +
               ReadText(d + "/log/error_log");
    return false;
}

std::map<std::string, std::string> CupsServer::ClientEnv() const {
    return {{"CUPS_SERVER", (dir_ / "cups.sock").string()}};
}

std::string CupsServer::Client(const std::vector<std::string>& args) {
    const CommandResultText r = RunProgram(args, ClientEnv(), dir_);
    // A client that is not installed shows up as 127, one that outlasts RunProgram's default 30
    // seconds as -1. The test goes on after the failure.
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.output;
    return r.output;
}

}  // namespace qmtest
