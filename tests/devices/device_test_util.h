// Helpers of the device tests: child processes stopped by their process id,
// the pty scanner process, the preload library's environment, and a private
// CUPS server.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qmtest {

// A program run with `args` (argv[0] first), the environment plus `env`, and
// its standard output and error in files under `scratch`. The destructor
// ends it (SIGTERM, then SIGKILL) by its process id if it still runs.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                 const std::filesystem::path& scratch);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return pid_ > 0; }
    bool Running();
    void Signal(int signal);
    // Waits up to `deadline` for the end; -1 when it is still running, else
    // the exit status (128 + signal for a signal).
    int Wait(std::chrono::milliseconds deadline);
    std::string Output() const;  // standard output and error so far

private:
    int pid_ = -1;
    int status_ = -1;
    std::string outPath_;
};

// Runs a program to its end (at most `deadline`); its exit status and output.
struct CommandResultText {
    int status = -1;
    std::string output;
};
CommandResultText RunProgram(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                             const std::filesystem::path& scratch,
                             std::chrono::milliseconds deadline = std::chrono::seconds(30));

// The emulated scanner in a process of its own behind a pty (qm_pty_scanner
// with the tool's --emulate options).
class PtyScanner {
public:
    PtyScanner(const std::vector<std::string>& options, const std::filesystem::path& scratch);
    // The pty's path once the scanner serves it; "" (and a test failure) when
    // it did not come up.
    const std::string& Path() const { return path_; }
    ChildProcess& Process() { return process_; }

private:
    static std::vector<std::string> Arguments(const std::vector<std::string>& options,
                                              const std::string& announce);
    std::string announce_;
    ChildProcess process_;
    std::string path_;
};

// The environment that loads the preload library into the tool: `device`
// answers `deviceId` to the device-ID request (none when empty), and its
// reads return at most `maxRead` bytes (0: no limit).
std::map<std::string, std::string> FakePrinterPort(const std::string& device, const std::string& deviceId,
                                                   std::size_t maxRead = 0);

// Names of the library's temporary files (IMD*, DEC*) left in `dir`.
std::vector<std::string> LeftoverTemporaryFiles(const std::filesystem::path& dir);

// A CUPS scheduler of the test's own, on a private socket and configuration
// folder, with file: devices allowed. Stopped by its process id.
class CupsServer {
public:
    CupsServer();
    ~CupsServer();
    // False with `problem` set when cupsd is missing or does not come up.
    bool Start(std::string* problem);
    // CUPS_SERVER for clients of this server.
    std::map<std::string, std::string> ClientEnv() const;
    // Runs a CUPS client program (lpadmin, lp, cupsdisable, ...) against the
    // server; adds a test failure when it fails.
    std::string Client(const std::vector<std::string>& args);
    const std::filesystem::path& Dir() const { return dir_; }

private:
    std::filesystem::path dir_;
    std::unique_ptr<ChildProcess> daemon_;
};

}  // namespace qmtest
