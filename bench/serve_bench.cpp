// quelmorn serve with sane-airscan as its client: pages per minute of a
// 10-page feeder through scanimage --batch, against the same pages scanned
// by "quelmorn scan" alone (the device link's bound), and the time until the
// client holds the first page. Each run is a fresh scanimage against one
// server; the programs are real processes, started and waited for by pid.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_env.h"
#include "emulator/sample_document.h"
#include "transfer.h"

// Measures child processes from outside, by wall clock and by the files they leave. PageFiles
// writes the input pages to scratch files; both benchmarks pass these to the tool on its command
// line through Start, which returns a pid that must be waited for. The solo run ends in Succeeded,
// while the server run polls the server's log for its port, writes a client configuration, then
// times one client per iteration. Apart from the pid, parent and child share only scratch files,
// so logs and output directories have to be fresh before each start.
extern char** environ;

namespace qmbench {

namespace {

#ifdef QM_TOOL_PATH

using Clock = std::chrono::steady_clock;

// Starts `args` with standard output and error going to `log`; its pid or -1.
pid_t Start(std::vector<std::string> args, const std::string& log, const std::vector<std::string>& env = {}) {
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    // O_TRUNC drops what an earlier run logged, so a search of the log does not hit an old
    // "listening" line.
    posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Must follow the open: descriptor 2 becomes a copy of 1, so both streams share one file
    // offset and do not overwrite each other.
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    std::vector<char*> argv;
    // argv holds pointers into args, so args must stay unchanged until the spawn call is done.
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings = env;
    // The caller's entries stand ahead of the inherited ones, because getenv commonly returns the
    // first match when a name occurs twice.
    for (char** e = environ; *e != nullptr; ++e) envStrings.emplace_back(*e);
    std::vector<char*> envp;
    // A separate loop, run once envStrings is complete: growing the vector could move its strings
    // and invalidate pointers taken earlier.
    for (std::string& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so args[0] must be a path to the program.
    if (posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&files);
    return pid;
}

// Blocks until the child ends and reaps it. A pid of -1 from Start, death by a signal and a
// nonzero exit code all give false.
bool Succeeded(pid_t pid) {
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A file that does not exist yet gives an empty string, which lets the caller poll a log before it
// is created.
std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The 10 pages of the transfer benchmark (the sample pages over and over).
std::vector<std::string> PageFiles() {
    std::vector<std::string> files;
    const std::vector<qm::emulator::Bitmap> sample = qm::emulator::MakeSampleDocument();
    for (int i = 0; i < kTransferPages; ++i) {
        files.push_back(ScratchFile("serve-page-" + std::to_string(i + 1) + ".pbm"));
        // The remainder wraps round the sample: with three sample pages, file 10 (i = 9) holds the
        // first one again.
        WriteBytes(files.back(), qm::emulator::EncodePbm(sample[static_cast<std::size_t>(i) % sample.size()]));
    }
    return files;
}

void BM_ScanAlone(benchmark::State& state) {
    const std::vector<std::string> pages = PageFiles();
    for (auto _ : state) {
        const std::string out = ScratchFile("serve-alone");
        // Clearing old output happens before the clock starts and so is not measured.
        std::filesystem::remove_all(out);
        std::vector<std::string> args = {QM_TOOL_PATH, "scan", "--emulate"};
        args.insert(args.end(), pages.begin(), pages.end());
        args.insert(args.end(), {"--format", "pbm", "--quiet", "--out", out});
        const auto start = Clock::now();
        if (!Succeeded(Start(args, ScratchFile("serve-alone.log")))) {
            state.SkipWithError("quelmorn scan failed");
            return;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        // Ten pages in 30 s give 10 * 60 / 30 = 20 pages per minute; process start and exit are
        // part of the time.
        state.counters["pages_per_min"] = kTransferPages * 60.0 / seconds;
    }
}

void BM_ServeAirscan(benchmark::State& state) {
    if (!std::filesystem::exists("/usr/bin/scanimage")) {
        state.SkipWithError("scanimage (sane-utils) is not installed");
        return;
    }
    const std::vector<std::string> pages = PageFiles();
    const std::string serveLog = ScratchFile("serve.log");
    std::vector<std::string> args = {QM_TOOL_PATH, "serve", "--emulate"};
    args.insert(args.end(), pages.begin(), pages.end());
    // Port 0 lets the system pick a free port, so the real number is known only from the server's
    // log.
    args.insert(args.end(), {"--listen", "127.0.0.1:0", "--no-announce"});
    const pid_t server = Start(args, serveLog);
    std::smatch port;
    const std::regex listening("listening on http://127.0.0.1:([0-9]+)/");
    // Polls every 10 ms up to 500 times, so the wait is about 5 s at most.
    for (int i = 0; i < 500; ++i) {
        const std::string log = Read(serveLog);
        if (std::regex_search(log, port, listening)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (port.empty()) {
        state.SkipWithError("quelmorn serve did not start");
        kill(server, SIGKILL);
        waitpid(server, nullptr, 0);
        return;
    }
    const std::string config = ScratchFile("serve-sane.d");
    std::filesystem::create_directories(config);
    std::ofstream(config + "/dll.conf") << "airscan\n";
    std::ofstream(config + "/airscan.conf") << "[devices]\n\"Bench\" = http://127.0.0.1:" << port[1].str()
                                            << "/eSCL, eSCL\n[options]\ndiscovery = disable\n";
    for (auto _ : state) {
        const std::string out = ScratchFile("serve-batch");
        std::filesystem::remove_all(out);
        std::filesystem::create_directories(out);
        // The server is already up, so its start is not counted, but the client's own start is.
        const auto start = Clock::now();
        const pid_t client = Start({"/usr/bin/scanimage", "-d", "airscan:e0:Bench", "--mode", "Gray",
                                    "--resolution", "200", "--format=pnm", "--batch=" + out + "/p%d.pnm"},
                                   ScratchFile("serve-scanimage.log"), {"SANE_CONFIG_DIR=" + config});
        // The first page is the client's once scanimage has given it its name.
        double first = -1;
        int status = 0;
        // WNOHANG makes waitpid return 0 while the client runs, leaving room to look for the first
        // page; the 2 ms sleep bounds how finely both times are resolved.
        while (waitpid(client, &status, WNOHANG) == 0) {
            if (first < 0 && std::filesystem::exists(out + "/p1.pnm"))
                first = std::chrono::duration<double>(Clock::now() - start).count();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        int got = 0;
        for (const auto& entry : std::filesystem::directory_iterator(out)) got += entry.path().extension() == ".pnm";
        // The run is judged by the number of .pnm files, not by the client's exit status. Leaving
        // with break rather than return still reaches the server's shutdown below.
        if (got != kTransferPages) {
            state.SkipWithError("scanimage did not get every page");
            break;
        }
        state.SetIterationTime(seconds);
        state.counters["pages_per_min"] = kTransferPages * 60.0 / seconds;
        state.counters["first_page_ms"] = 1000 * first;
    }
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
}

#endif

}  // namespace

#ifdef QM_TOOL_PATH
// Manual time makes the library report the value given to SetIterationTime, which leaves out the
// setup inside the loop.
BENCHMARK(BM_ScanAlone)->Name("Serve/10_pages_scan_alone")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServeAirscan)->Name("Serve/10_pages_airscan")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
#endif

}  // namespace qmbench
