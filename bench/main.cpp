// quelmorn_bench: runs the benchmarks, then measures the peak memory of a
// process that does nothing but the 10-page transfer, and prints a summary of
// the medians (or single values without --benchmark_repetitions).
//
//   quelmorn_bench [Google Benchmark flags]
//   quelmorn_bench --transfer-only    one transfer; prints its figures
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_env.h"
#include "emulator/bitmap.h"
#include "emulator/sample_document.h"
#include "summary.h"
#include "transfer.h"

extern char** environ;

namespace qmbench {

namespace {

int TransferOnly() {
    const TransferResult result = RunTransfer();
    std::printf("pages %d, %.3f s, %zu bytes read, peak RSS %ld KiB\n", result.pages, result.seconds,
                result.bytesRead, PeakRssKiB());
    return result.ok ? 0 : 1;
}

std::string SelfPath() {
    char path[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

// --peak-rss FILE PROGRAM ARGS...: runs the program in a child made by fork
// and writes the child's peak resident memory (KiB) to FILE. A process's peak
// counts the memory of the process it was made from (posix_spawn lends the
// whole benchmark's), so the measured program is forked from this small
// helper, whose own memory is all that it inherits.
int PeakRssHelper(int argc, char** argv) {
    if (argc < 4) return 2;
    const pid_t pid = fork();
    if (pid < 0) return 2;
    if (pid == 0) {
        const int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) dup2(devnull, 1);
        execv(argv[3], argv + 3);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
    std::FILE* out = std::fopen(argv[2], "w");
    if (out == nullptr) return 2;
    std::fprintf(out, "%ld\n", usage.ru_maxrss);
    return std::fclose(out) == 0 ? 0 : 2;
}

// Peak resident memory (KiB) of `args` (program path first), or -1.
long MeasurePeakRss(std::vector<std::string> args) {
    const std::string file = ScratchFile("peak-rss.txt");
    std::vector<std::string> all = {"quelmorn_bench", "--peak-rss", file};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const std::string self = SelfPath();
    pid_t pid = 0;
    if (self.empty() || posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    long kib = -1;
    if (std::FILE* in = std::fopen(file.c_str(), "r")) {
        if (std::fscanf(in, "%ld", &kib) != 1) kib = -1;
        std::fclose(in);
    }
    return kib;
}

// Peak resident memory (KiB) of a fresh process running one transfer, or -1.
long TransferPeakRss() { return MeasurePeakRss({SelfPath(), "--transfer-only"}); }

// Peak resident memory (KiB) of "quelmorn scan" taking the 10-page file (the
// sample pages over and over, as in the transfer, stored as MMR) from the
// emulated scanner and writing PNG pages; -1 when it failed, -2 without the
// tool.
long ScanPeakRss() {
#ifdef QM_TOOL_PATH
    std::vector<std::string> args = {"quelmorn", "scan", "--emulate"};
    const std::vector<qm::emulator::Bitmap> sample = qm::emulator::MakeSampleDocument();
    for (int i = 0; i < kTransferPages; ++i) {
        const std::string path = ScratchFile("page-" + std::to_string(i + 1) + ".pbm");
        WriteBytes(path, qm::emulator::EncodePbm(sample[i % sample.size()]));
        args.push_back(path);
    }
    for (const char* extra : {"--coding", "mmr", "--quiet", "--out"}) args.emplace_back(extra);
    args.push_back(ScratchFile("scan"));
    args[0] = QM_TOOL_PATH;
    return MeasurePeakRss(args);
#else
    return -2;
#endif
}

const double* Find(const SummaryReporter& reporter, const std::string& name, const std::string& counter) {
    auto it = reporter.Medians().find(name);
    if (it == reporter.Medians().end()) return nullptr;
    auto c = it->second.find(counter);
    return c == it->second.end() ? nullptr : &c->second;
}

void PrintSummary(const SummaryReporter& reporter, long transferRss, long scanRss) {
    std::printf("\nSummary (medians of the repetitions)\n");
    std::printf("%-18s %8s %8s %9s %9s %8s %9s %9s %9s %8s %7s\n", "decoder/page", "coded KB", "ms core",
                "ms tiff", "core/tiff", "perbit/tiff", "ms whole", "ms tiff", "whole/tiff", "targets", "");
    for (const char* coding : {"MH", "MR", "MMR"}) {
        for (PageKind kind : kPageKinds) {
            const std::string name = std::string("Decode/") + coding + "/" + PageName(kind);
            const double* core = Find(reporter, name, "ms_core");
            if (core == nullptr) continue;
            const std::string label = std::string(coding) + "/" + PageName(kind);
            const double* ratioCore = Find(reporter, name, "ratio_core");
            if (ratioCore == nullptr) {
                std::printf("%-18s %8.1f %8.3f %9s %9s %8s %9.3f  (libtiff cannot decode this page; "
                            "reference path %.3f ms in memory)\n",
                            label.c_str(), *Find(reporter, name, "coded_KB"), *core, "-", "-", "-",
                            *Find(reporter, name, "ms_whole"), *Find(reporter, name, "ms_core_perbit"));
                continue;
            }
            const double ratioWhole = *Find(reporter, name, "ratio_whole");
            const bool bText = kind == PageKind::kText;
            std::printf("%-18s %8.1f %8.3f %9.3f %9.2f %8.2f %9.3f %9.3f %9.2f   core %s, whole %s\n",
                        label.c_str(), *Find(reporter, name, "coded_KB"), *core,
                        *Find(reporter, name, "ms_tiff_core"), *ratioCore,
                        *Find(reporter, name, "ratio_core_perbit"), *Find(reporter, name, "ms_whole"),
                        *Find(reporter, name, "ms_tiff_whole"), ratioWhole,
                        *ratioCore <= 0.7 ? "met" : "MISSED",
                        bText ? "(text: as close as the file work allows)" : ratioWhole <= 1.0 ? "met" : "MISSED");
        }
    }
    if (auto it = reporter.Medians().find("Decompress/MMR/white"); it != reporter.Medians().end() &&
                                                                  it->second.count("ms"))
        std::printf("Decompress of a white page (file handling and 475200 bytes written): %.3f ms\n",
                    it->second.at("ms"));
    if (const double* mb = Find(reporter, "BmpWriter/text", "bytes_per_second"))
        std::printf("BMP writer: %.1f MB/s of decoded page\n", *mb / 1e6);
    if (const double* pages = Find(reporter, "Transfer/10_pages_MMR", "pages/s")) {
        std::printf("10-page MMR transfer: %.2f pages/s, %.1f KB read at %.1f KB/s: %.0f %% of the "
                    "500 KB/s design limit, %.0f %% less the 200 ms write pause\n",
                    *pages, *Find(reporter, "Transfer/10_pages_MMR", "read_KB"),
                    *Find(reporter, "Transfer/10_pages_MMR", "read_KB/s"),
                    100 * *Find(reporter, "Transfer/10_pages_MMR", "of_limit"),
                    100 * *Find(reporter, "Transfer/10_pages_MMR", "of_limit_less_pause"));
    }
    if (transferRss >= 0)
        std::printf("peak RSS of a process running the 10-page transfer: %.1f MiB (%ld KiB)\n",
                    transferRss / 1024.0, transferRss);
    else if (transferRss == -1)
        std::printf("peak RSS of the 10-page transfer: not measured (the transfer process failed)\n");
    if (scanRss >= 0)
        std::printf("peak RSS of \"quelmorn scan\" taking the 10-page MMR file (PNG pages): %.1f MiB (%ld KiB)\n",
                    scanRss / 1024.0, scanRss);
    else if (scanRss == -1)
        std::printf("peak RSS of \"quelmorn scan\": not measured (the scan failed)\n");
}

}  // namespace

}  // namespace qmbench

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--transfer-only") == 0) return qmbench::TransferOnly();
    if (argc >= 2 && std::strcmp(argv[1], "--peak-rss") == 0) return qmbench::PeakRssHelper(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    qmbench::SummaryReporter reporter;
    if (benchmark::RunSpecifiedBenchmarks(&reporter) == 0) return 0;
    // The transfer's memory is measured when the transfer was among the benchmarks.
    const bool bTransfer = reporter.Medians().count("Transfer/10_pages_MMR") != 0;
    const long rss = bTransfer ? qmbench::TransferPeakRss() : -2;
    const long scanRss = bTransfer ? qmbench::ScanPeakRss() : -2;
    qmbench::PrintSummary(reporter, rss, scanRss);
    benchmark::Shutdown();
    return 0;
}
