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

// Peak resident memory (KiB) of a fresh process running one transfer, or -1.
long TransferPeakRss() {
    std::string self = "/proc/self/exe";
    char arg0[] = "quelmorn_bench";
    char arg1[] = "--transfer-only";
    char* argv[] = {arg0, arg1, nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return usage.ru_maxrss;
}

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
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, QM_TOOL_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return usage.ru_maxrss;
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
    std::printf("%-22s %9s %9s %9s %10s %10s %9s %10s %7s\n", "decoder/page", "coded KB", "MB/s",
                "pages/s", "ms fast", "ms libtiff", "fast/tiff", "perbit/tiff", "target");
    for (const char* coding : {"MH", "MR", "MMR"}) {
        for (PageKind kind : kPageKinds) {
            const std::string name = std::string("Decode/") + coding + "/" + PageName(kind);
            const double* ratio = Find(reporter, name, "ratio_fast");
            const double* fastMs = Find(reporter, name, "ms_fast");
            if (fastMs == nullptr) continue;
            if (ratio == nullptr) {
                std::printf("%-22s %9.1f %9.2f %9.1f %10.3f %10s %9s %10s  (libtiff cannot decode this "
                            "page; per-bit path %.2fx the fast path's time)\n",
                            (std::string(coding) + "/" + PageName(kind)).c_str(),
                            *Find(reporter, name, "coded_KB"), *Find(reporter, name, "MB/s"),
                            *Find(reporter, name, "pages/s"), *fastMs, "-", "-", "-",
                            *Find(reporter, name, "perbit/fast"));
                continue;
            }
            const double target = kind == PageKind::kHalftone ? 1.5 : 1.0;
            std::printf("%-22s %9.1f %9.2f %9.1f %10.3f %10.3f %9.2f %10.2f %4.1fx %s\n",
                        (std::string(coding) + "/" + PageName(kind)).c_str(),
                        *Find(reporter, name, "coded_KB"), *Find(reporter, name, "MB/s"),
                        *Find(reporter, name, "pages/s"), *Find(reporter, name, "ms_fast"),
                        *Find(reporter, name, "ms_libtiff"), *ratio, *Find(reporter, name, "ratio_perbit"),
                        target, *ratio <= target ? "met" : "MISSED");
        }
    }
    if (auto it = reporter.Medians().find("Decompress/MMR/white"); it != reporter.Medians().end() &&
                                                                  it->second.count("ms"))
        std::printf("Decompress of a white page (file handling and 475200 bytes written): %.3f ms\n",
                    it->second.at("ms"));
    if (const double* mb = Find(reporter, "BmpWriter/text", "bytes_per_second"))
        std::printf("BMP writer: %.1f MB/s of decoded page\n", *mb / 1e6);
    if (const double* mb = Find(reporter, "Parser/image_packets", "bytes_per_second"))
        std::printf("parser + record handler: %.1f MB/s of image data packets\n", *mb / 1e6);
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
