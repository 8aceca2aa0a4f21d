// Commands per second through the port: "quelmorn list" (ALLBOXINFO, GETNAME,
// then BOXINFO and FILEINFO for each box and file of the sample store) on the
// emulated scanner inside the tool's process, and on the emulated scanner in
// a process of its own behind a pty, reached through the Linux character
// device path as /dev/usb/lp0 would be (a preload library answers the
// device-ID request). Each write's time under the port lock ("UseTime" in the
// job log) is read back from the run's trace directory.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_env.h"

extern char** environ;

namespace qmbench {
namespace {

#if defined(QM_TOOL_PATH) && defined(QM_PTY_SCANNER_PATH) && defined(QM_FAKE_LP_LIBRARY)

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Starts `args` (program path first) with the environment plus `extra`; its
// output goes to /dev/null. The process id, or -1.
pid_t Spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (extra.count(entry.substr(0, entry.find('='))) == 0) env.push_back(entry);
    }
    for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
    std::vector<char*> argv;
    std::vector<std::string> argsCopy = args;
    for (std::string& a : argsCopy) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? pid : -1;
}

bool Succeeds(pid_t pid) {
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The emulated scanner behind a pty, stopped by its process id.
class PtyScannerProcess {
public:
    PtyScannerProcess() {
        const std::string announce = ScratchFile("pty-announce");
        std::remove(announce.c_str());
        pid_ = Spawn({QM_PTY_SCANNER_PATH, "--announce", announce}, {});
        for (int i = 0; i < 2000 && pid_ > 0 && path_.empty(); ++i) {
            path_ = ReadText(announce);
            while (!path_.empty() && path_.back() == '\n') path_.pop_back();
            if (path_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~PtyScannerProcess() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    const std::string& Path() const { return path_; }

private:
    pid_t pid_ = -1;
    std::string path_;
};

// The "UseTime = N" lines of a job log: their count and largest value.
void UseTimes(const std::string& log, int* count, int* largest) {
    *count = 0;
    *largest = 0;
    for (std::size_t at = log.find("UseTime = "); at != std::string::npos; at = log.find("UseTime = ", at + 1)) {
        ++*count;
        *largest = std::max(*largest, std::atoi(log.c_str() + at + 10));
    }
}

void RunList(benchmark::State& state, bool pty) {
    std::unique_ptr<PtyScannerProcess> scanner;
    std::vector<std::string> args = {QM_TOOL_PATH, "list", "--emulate"};
    std::map<std::string, std::string> env = {{"TMPDIR", ScratchDir()}};
    if (pty) {
        scanner = std::make_unique<PtyScannerProcess>();
        if (scanner->Path().empty()) {
            state.SkipWithError("the pty scanner did not come up");
            return;
        }
        args = {QM_TOOL_PATH, "list", "--device", scanner->Path()};
        env["LD_PRELOAD"] = QM_FAKE_LP_LIBRARY;
        env["QM_FAKE_LP_PATH"] = scanner->Path();
        env["QM_FAKE_LP_ID"] = "MFG:Quelmorn;CMD:PJL;MDL:QM-1;CLS:PRINTER;";
    }
    int commands = 0;
    int largest = 0;
    double seconds = 0;
    static int run = 0;  // a fresh trace directory (and job log) for every run
    for (auto _ : state) {
        const std::string trace = ScratchFile("commands-trace-" + std::to_string(++run) + (pty ? "-pty" : ""));
        env["QUELMORN_TRACE_DIR"] = trace;
        const auto start = std::chrono::steady_clock::now();
        if (!Succeeds(Spawn(args, env))) {
            state.SkipWithError("quelmorn list failed");
            return;
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        int count = 0;
        int most = 0;
        UseTimes(ReadText(trace + "/twsrc1.log"), &count, &most);
        commands += count;
        largest = std::max(largest, most);
    }
    state.counters["commands"] = benchmark::Counter(commands, benchmark::Counter::kAvgIterations);
    state.counters["commands_per_s"] = seconds > 0 ? commands / seconds : 0;
    state.counters["use_time_max_ms"] = largest;
}

void BM_CommandsEmulator(benchmark::State& state) { RunList(state, false); }
void BM_CommandsPty(benchmark::State& state) { RunList(state, true); }

BENCHMARK(BM_CommandsEmulator)->Name("Commands/emulator")->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CommandsPty)->Name("Commands/pty")->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

#endif

}  // namespace
}  // namespace qmbench
