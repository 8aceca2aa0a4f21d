// Each decoder on the three test pages, side by side with libtiff decoding
// the same coded data, in one iteration:
//  - the decoder core: coded bytes in memory to decoded rows in memory, with
//    codes read by tables (what the library runs) and a bit at a time (the
//    reference), against libtiff's TIFFReadEncodedStrip on a TIFF held in
//    memory (mapped, so the strip is not copied);
//  - the whole CDecode::Decompress (reading the coded page file, writing the
//    decoded page file, deleting the coded file) against libtiff opening,
//    reading and decoding a TIFF file and closing it.
// Each is timed on its own; the ratios are taken over the same iterations, so
// a busy machine slows all of them alike. Writing the coded file again before
// each Decompress is not timed.
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_env.h"
#include "decode/code_reader.h"
#include "decode/decode.h"
#include "decode/decoders.h"
#include "decode/pixel_writer.h"
#include "libtiff_decode.h"
#include "quelmorn/platform.h"
#include "base/page_info.h"

namespace qmbench {

namespace {

using Clock = std::chrono::steady_clock;
using qm::emulator::Coding;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One Decompress of `coded`; returns its time and leaves the decoded bytes
// in `decoded` when asked to.
double TimeDecompress(Coding coding, const qm::PageInfo& info, const Bytes& coded, Bytes* decoded) {
    const std::string in = ScratchFile("IMDbench.tmp");
    WriteBytes(in, coded);
    char* pszPath = const_cast<char*>(in.c_str());
    qm::CDecode decode(static_cast<int>(coding), &info);
    const auto start = Clock::now();
    decode.Decompress(&pszPath);
    const double seconds = Seconds(Clock::now() - start);
    if (pszPath == nullptr || pszPath[0] == '\0') throw std::runtime_error("Decompress made no file");
    if (qm::LastDecodeOutcome() != qm::DecodeOutcome::kEndOfPage)
        throw std::runtime_error(std::string("decode ended with: ") +
                                 qm::DecodeOutcomeText(qm::LastDecodeOutcome()));
    if (decoded != nullptr) *decoded = ReadBytes(pszPath);
    qm::DeleteFileA(pszPath);
    std::free(pszPath);
    return seconds;
}

// The decoder core: one page from memory into `out` (the page's bytes and 8
// to spare); returns the time and the bytes decoded.
double TimeCore(Coding coding, int width, const Bytes& coded, qm::DecoderPath path, Bytes& out,
                std::size_t* pnDecoded) {
    const auto start = Clock::now();
    qm::PageDecoder decoder(static_cast<int>(coding), width, path);
    qm::MemorySource source(coded.data(), coded.size());
    qm::BufferSink sink(out.data(), out.size());
    const qm::DecodeOutcome outcome = decoder.Decode(source, sink);
    const double seconds = Seconds(Clock::now() - start);
    if (outcome != qm::DecodeOutcome::kEndOfPage)
        throw std::runtime_error(std::string("decode ended with: ") + qm::DecodeOutcomeText(outcome));
    *pnDecoded = sink.Size();
    return seconds;
}

void BM_Decode(benchmark::State& state, Coding coding, PageKind kind) {
    const Bytes& coded = CodedPage(kind, coding);
    const qm::emulator::Bitmap& page = TestPage(kind);
    qm::platform::SetTempDirectory(ScratchDir());
    qm::PageInfo info;
    info.nCompress = static_cast<int>(coding);
    info.nWidth = page.Width();
    info.nHeight = page.Height();

    const std::string tiff = ScratchFile("libtiff.tif");
    WriteTiffWrapping(tiff, coded, coding, page.Width(), page.Height());
    MemoryTiff memoryTiff(ReadBytes(tiff));

    // Every path decodes the page itself before anything is timed.
    const Bytes expected = PackedPage(kind);
    Bytes decoded;
    Bytes core(expected.size() + 8);
    std::size_t nCore = 0;
    TimeDecompress(coding, info, coded, &decoded);
    if (decoded != expected) state.SkipWithError("Decompress decoded another page");
    for (qm::DecoderPath path : {qm::DecoderPath::kFast, qm::DecoderPath::kPerBit}) {
        TimeCore(coding, page.Width(), coded, path, core, &nCore);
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
        const double tCore = TimeCore(coding, page.Width(), coded, qm::DecoderPath::kFast, core, &nCore);
        const double tPerBit = TimeCore(coding, page.Width(), coded, qm::DecoderPath::kPerBit, core, &nCore);
        const double tWhole = TimeDecompress(coding, info, coded, nullptr);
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

// What Decompress costs apart from decoding: a white page (2200 one-bit
// codes in T.6) still makes the temporary file, writes 475200 bytes of
// decoded page and deletes the coded file.
void BM_DecompressWhitePage(benchmark::State& state) {
    const qm::emulator::Bitmap page(1728, 2200);
    const Bytes coded = qm::emulator::EncodePage(page, Coding::MMR);
    qm::platform::SetTempDirectory(ScratchDir());
    qm::PageInfo info;
    info.nCompress = 3;
    info.nWidth = page.Width();
    info.nHeight = page.Height();
    double total = 0;
    for (auto _ : state) {
        const double t = TimeDecompress(Coding::MMR, info, coded, nullptr);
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
