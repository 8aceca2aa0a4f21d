// Each decoder on the three test pages, side by side with libtiff decoding
// the same coded data, in one iteration:
//  - the decoder core: coded bytes in memory to decoded rows in memory, with
//    codes read by tables (what the library runs) and a bit at a time (the
//    reference), against libtiff's TIFFReadEncodedStrip on a TIFF held in
//    memory (mapped, so the strip is not copied);
//  - the whole decode of a received page (qm::decoder::DecodePageFile:
//    reading the coded page file, writing the decoded page file, deleting the
//    coded file) against libtiff opening,
//    reading and decoding a TIFF file and closing it.
// Each is timed on its own; the ratios are taken over the same iterations, so
// a busy machine slows all of them alike. Writing the coded file again before
// each page-file decode is not timed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_env.h"
#include "libtiff_decode.h"
#include "quelmorn/decoder.h"
#include "quelmorn/platform.h"

namespace qmbench {

namespace {

using Clock = std::chrono::steady_clock;
using qm::emulator::Coding;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One decode of `coded` as a page file; returns its time and leaves the
// decoded bytes in `decoded` when asked to.
double TimePageFile(const qm::decoder::PageRecord& page, const Bytes& coded, Bytes* decoded) {
    const std::string in = ScratchFile("IMDbench.tmp");
    WriteBytes(in, coded);
    std::string out;
    const auto start = Clock::now();
    const qm::decoder::Outcome outcome = qm::decoder::DecodePageFile(page, in, &out);
    const double seconds = Seconds(Clock::now() - start);
    if (out.empty()) throw std::runtime_error("the page-file decode made no file");
    if (outcome != qm::decoder::Outcome::kEndOfPage)
        throw std::runtime_error(std::string("decode ended with: ") + qm::decoder::OutcomeText(outcome));
    if (decoded != nullptr) *decoded = ReadBytes(out);
    std::remove(out.c_str());
    return seconds;
}

// The decoder core: one page from memory into `out` (the page's bytes and 8
// to spare); returns the time and the bytes decoded.
double TimeCore(const qm::decoder::PageRecord& page, const Bytes& coded, qm::decoder::CodeReading reading, Bytes& out,
                std::size_t* pnDecoded) {
    const auto start = Clock::now();
    const qm::decoder::Outcome outcome =
        qm::decoder::DecodeBytesToBuffer(page, coded.data(), coded.size(), out.data(), out.size(), pnDecoded, reading);
    const double seconds = Seconds(Clock::now() - start);
    if (outcome != qm::decoder::Outcome::kEndOfPage)
        throw std::runtime_error(std::string("decode ended with: ") + qm::decoder::OutcomeText(outcome));
    return seconds;
}

void BM_Decode(benchmark::State& state, Coding coding, PageKind kind) {
    const Bytes& coded = CodedPage(kind, coding);
    const qm::emulator::Bitmap& page = TestPage(kind);
    qm::platform::SetTempDirectory(ScratchDir());
    qm::decoder::PageRecord info;
    info.coding = static_cast<int>(coding);
    info.width = page.Width();
    info.height = page.Height();

    const std::string tiff = ScratchFile("libtiff.tif");
    WriteTiffWrapping(tiff, coded, coding, page.Width(), page.Height());
    MemoryTiff memoryTiff(ReadBytes(tiff));

    // Every path decodes the page itself before anything is timed.
    const Bytes expected = PackedPage(kind);
    Bytes decoded;
    Bytes core(expected.size() + 8);
    std::size_t nCore = 0;
    TimePageFile(info, coded, &decoded);
    if (decoded != expected) state.SkipWithError("the page-file decode decoded another page");
    for (qm::decoder::CodeReading reading : {qm::decoder::CodeReading::kTables, qm::decoder::CodeReading::kBitByBit}) {
        TimeCore(info, coded, reading, core, &nCore);
        if (nCore != expected.size() || !std::equal(expected.begin(), expected.end(), core.begin()))
            state.SkipWithError("the decoder core decoded another page");
    }
    // libtiff 4.5 refuses MH lines of more runs than pixels (a halftone line
    // that starts with black and changes colour at every pixel has 1729 runs
    // in 1728 pixels, the first white run being empty). Such a page is
    // measured without libtiff.
    Bytes tiffRows;
    const bool bTiffDecodes = DecodeTiff(tiff, decoded) && decoded == expected && memoryTiff.IsOpen() &&
                              memoryTiff.DecodeStrip(tiffRows) && tiffRows == expected;

    double core_ = 0, corePerBit = 0, tiffCore = 0, whole = 0, tiffWhole = 0;
    for (auto _ : state) {
        const double tCore = TimeCore(info, coded, qm::decoder::CodeReading::kTables, core, &nCore);
        const double tPerBit = TimeCore(info, coded, qm::decoder::CodeReading::kBitByBit, core, &nCore);
        const double tWhole = TimePageFile(info, coded, nullptr);
        double tTiffCore = 0;
        double tTiffWhole = 0;
        if (bTiffDecodes) {
            auto start = Clock::now();
            memoryTiff.DecodeStrip(tiffRows);
            tTiffCore = Seconds(Clock::now() - start);
            start = Clock::now();
            DecodeTiff(tiff, decoded);
            tTiffWhole = Seconds(Clock::now() - start);
        }
        benchmark::DoNotOptimize(core.data());
        benchmark::DoNotOptimize(tiffRows.data());
        core_ += tCore;
        corePerBit += tPerBit;
        whole += tWhole;
        tiffCore += tTiffCore;
        tiffWhole += tTiffWhole;
        state.SetIterationTime(tCore);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["coded_KB"] = static_cast<double>(coded.size()) / 1e3;
    state.counters["MB/s"] = static_cast<double>(coded.size()) / 1e6 * n / core_;
    state.counters["ms_core"] = 1e3 * core_ / n;
    state.counters["ms_core_perbit"] = 1e3 * corePerBit / n;
    state.counters["ms_whole"] = 1e3 * whole / n;
    if (!bTiffDecodes) {
        state.counters["libtiff_fails"] = 1;
        return;
    }
    state.counters["ms_tiff_core"] = 1e3 * tiffCore / n;
    state.counters["ms_tiff_whole"] = 1e3 * tiffWhole / n;
    state.counters["ratio_core"] = core_ / tiffCore;
    state.counters["ratio_core_perbit"] = corePerBit / tiffCore;
    state.counters["ratio_whole"] = whole / tiffWhole;
}

// What the page-file decode costs apart from decoding: a white page (2200 one-bit
// codes in T.6) still makes the temporary file, writes 475200 bytes of
// decoded page and deletes the coded file.
void BM_DecompressWhitePage(benchmark::State& state) {
    const qm::emulator::Bitmap page(1728, 2200);
    const Bytes coded = qm::emulator::EncodePage(page, Coding::MMR);
    qm::platform::SetTempDirectory(ScratchDir());
    qm::decoder::PageRecord info;
    info.coding = qm::decoder::kCodingMMR;
    info.width = page.Width();
    info.height = page.Height();
    double total = 0;
    for (auto _ : state) {
        const double t = TimePageFile(info, coded, nullptr);
        total += t;
        state.SetIterationTime(t);
    }
    state.counters["ms"] = 1e3 * total / static_cast<double>(state.iterations());
}

void Register() {
    for (Coding coding : {Coding::MH, Coding::MR, Coding::MMR}) {
        for (PageKind kind : kPageKinds) {
            const std::string name = std::string("Decode/") + qm::emulator::CodingName(coding) + "/" +
                                     PageName(kind);
            benchmark::RegisterBenchmark(name.c_str(), BM_Decode, coding, kind)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
}

const int registered = (Register(), 0);

BENCHMARK(BM_DecompressWhitePage)->Name("Decompress/MMR/white")->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace qmbench
