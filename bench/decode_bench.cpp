// Each decoder through CDecode::Decompress on the three test pages, side by
// side with libtiff decoding the same coded data, and with the per-bit path.
//
// One iteration decodes the page three times: with the fast decoders (what
// Decompress runs), with the per-bit decoders, and with libtiff from a TIFF
// file wrapping the same strip. Each is timed on its own; the counters give
// the fast path's rates and the ratios of the times of the same iterations,
// so that a busy machine slows all three alike.
//
// Decompress reads the coded page file, writes the decoded page file and
// deletes the coded file; writing the coded file again before each decode is
// not timed. libtiff opens and reads its TIFF file and decodes into memory.
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_env.h"
#include "decode/decode.h"
#include "decode/decoders.h"
#include "decode/fast_decode.h"
#include "exports/globals.h"
#include "libtiff_decode.h"
#include "quelmorn/platform.h"
#include "stream/page_info.h"

namespace qmbench {

namespace {

using Clock = std::chrono::steady_clock;
using qm::emulator::Coding;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One Decompress of `coded`; returns its time and leaves the decoded bytes
// in `decoded` when asked to.
double TimeDecompress(Coding coding, const Bytes& coded, qm::DecoderPath path, Bytes* decoded) {
    const std::string in = ScratchFile("IMDbench.tmp");
    WriteBytes(in, coded);
    qm::SelectDecoderPath(path);
    char* pszPath = const_cast<char*>(in.c_str());
    qm::CDecode decode(static_cast<int>(coding));
    const auto start = Clock::now();
    decode.Decompress(&pszPath);
    const double seconds = Seconds(Clock::now() - start);
    qm::SelectDecoderPath(qm::DecoderPath::kFast);
    if (pszPath == nullptr || pszPath[0] == '\0') throw std::runtime_error("Decompress made no file");
    if (qm::LastDecodeOutcome() != qm::DecodeOutcome::kEndOfPage)
        throw std::runtime_error(std::string("decode ended with: ") +
                                 qm::DecodeOutcomeText(qm::LastDecodeOutcome()));
    if (decoded != nullptr) *decoded = ReadBytes(pszPath);
    ::DeleteFileA(pszPath);
    std::free(pszPath);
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
    qm::g_pCurPage = &info;

    const std::string tiff = ScratchFile("libtiff.tif");
    WriteTiffWrapping(tiff, coded, coding, page.Width(), page.Height());

    // Every path decodes the page itself before anything is timed.
    const Bytes expected = PackedPage(kind);
    Bytes decoded;
    TimeDecompress(coding, coded, qm::DecoderPath::kFast, &decoded);
    if (decoded != expected) state.SkipWithError("the fast path decoded another page");
    TimeDecompress(coding, coded, qm::DecoderPath::kPerBit, &decoded);
    if (decoded != expected) state.SkipWithError("the per-bit path decoded another page");
    // libtiff 4.5 refuses MH lines of more runs than pixels (a halftone line
    // that starts with black and changes colour at every pixel has 1729 runs
    // in 1728 pixels, the first white run being empty). Such a page is
    // measured without libtiff.
    const bool bTiffDecodes = DecodeTiff(tiff, decoded) && decoded == expected;

    double fast = 0, perBit = 0, libtiff = 0;
    for (auto _ : state) {
        const double tFast = TimeDecompress(coding, coded, qm::DecoderPath::kFast, nullptr);
        const double tPerBit = TimeDecompress(coding, coded, qm::DecoderPath::kPerBit, nullptr);
        double tTiff = 0;
        if (bTiffDecodes) {
            const auto start = Clock::now();
            DecodeTiff(tiff, decoded);
            tTiff = Seconds(Clock::now() - start);
        }
        benchmark::DoNotOptimize(decoded.data());
        fast += tFast;
        perBit += tPerBit;
        libtiff += tTiff;
        state.SetIterationTime(tFast);
    }
    qm::g_pCurPage = nullptr;
    const double n = static_cast<double>(state.iterations());
    const double mb = static_cast<double>(coded.size()) / 1e6;
    state.counters["coded_KB"] = static_cast<double>(coded.size()) / 1e3;
    state.counters["MB/s"] = mb * n / fast;
    state.counters["pages/s"] = n / fast;
    state.counters["ms_fast"] = 1e3 * fast / n;
    state.counters["ms_perbit"] = 1e3 * perBit / n;
    state.counters["perbit/fast"] = perBit / fast;
    if (!bTiffDecodes) {
        state.counters["libtiff_fails"] = 1;
        return;
    }
    state.counters["ms_libtiff"] = 1e3 * libtiff / n;
    state.counters["libtiff_MB/s"] = mb * n / libtiff;
    state.counters["ratio_fast"] = fast / libtiff;
    state.counters["ratio_perbit"] = perBit / libtiff;
}

// What Decompress costs apart from decoding: a white page (2200 one-bit
// codes in T.6) still makes the temporary file, writes 475200 bytes of
// decoded page through the stream and deletes the coded file.
void BM_DecompressWhitePage(benchmark::State& state) {
    const qm::emulator::Bitmap page(1728, 2200);
    const Bytes coded = qm::emulator::EncodePage(page, Coding::MMR);
    qm::platform::SetTempDirectory(ScratchDir());
    qm::PageInfo info;
    info.nCompress = 3;
    info.nWidth = page.Width();
    info.nHeight = page.Height();
    qm::g_pCurPage = &info;
    double total = 0;
    for (auto _ : state) {
        const double t = TimeDecompress(Coding::MMR, coded, qm::DecoderPath::kFast, nullptr);
        total += t;
        state.SetIterationTime(t);
    }
    qm::g_pCurPage = nullptr;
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
