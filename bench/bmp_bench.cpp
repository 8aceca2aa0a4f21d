// The BMP writer: a decoded page file turned into the BMP a host receives.
#include <chrono>
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_env.h"
#include "quelmorn/decoder.h"

namespace qmbench {

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A decoded page file of the text page turned into a BMP in place. The rate
// counts the decoded page file's bytes.
void BM_BmpWriter(benchmark::State& state) {
    const Bytes decoded = PackedPage(PageKind::kText);
    const qm::emulator::Bitmap& page = TestPage(PageKind::kText);
    qm::decoder::PageRecord record;
    record.coding = qm::decoder::kCodingMMR;
    record.width = page.Width();
    record.height = page.Height();
    record.resolution = 0;
    const std::string path = ScratchFile("DECbench.tmp");
    // Once before timing: the BMP holds its headers, two palette entries and
    // every row padded to 32 bits.
    const std::size_t bmpSize = 14 + 40 + 8 + static_cast<std::size_t>((page.Width() + 31) / 32 * 4) * page.Height();
    WriteBytes(path, decoded);
    if (!qm::decoder::WritePageBmp(path, record) || ReadBytes(path).size() != bmpSize) {
        state.SkipWithError("the BMP writer made no BMP of the page");
        return;
    }
    for (auto _ : state) {
        WriteBytes(path, decoded);
        const auto start = Clock::now();
        const bool made = qm::decoder::WritePageBmp(path, record);
        state.SetIterationTime(Seconds(Clock::now() - start));
        if (!made) {
            state.SkipWithError("the BMP writer failed");
            break;
        }
        std::remove(path.c_str());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(decoded.size()));
    state.counters["pages/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate);
}

BENCHMARK(BM_BmpWriter)->Name("BmpWriter/text")->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace qmbench
