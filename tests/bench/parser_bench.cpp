// qm_parser_bench: the parser with the record handler on a stream of image
// data packets, fed to the poller's chunk parser directly (a part of the
// library no public interface reaches on its own; the whole transfer is
// measured by quelmorn_bench).
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "base/connection_state.h"
#include "pipeline/hide_dialog.h"
#include "quelmorn/platform.h"
#include "resources/resources.h"
#include "support/test_support.h"

namespace qmbench {

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string Word(int value) {
    return {static_cast<char>((value >> 8) & 0xFF), static_cast<char>(value & 0xFF)};
}

// A framed image data packet as the device sends it.
std::string Packet(int flag, int sequence, const std::string& payload) {
    const std::string data = Word(flag) + Word(sequence) + Word(0) + payload;
    return "%-123S" + Word(8645) + Word(0) + Word(static_cast<int>(data.size()) + 20) + data +
           std::string(2, '\0') + "%-456S";
}

// 256 packets of 4096 coded bytes (a page of about 1 MB, none of them the
// last), handed to the parser in 5000-byte chunks as the ticks read them; the
// record handler appends each packet to the page file. The rate counts the
// stream's bytes.
void BM_ParseImagePackets(benchmark::State& state) {
    constexpr int kPackets = 256;
    std::string payload(4096, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131 + 7);
    std::string stream;
    for (int i = 1; i <= kPackets; ++i) stream += Packet(1, i, payload);

    const qm::test::Sandbox sandbox;  // the page files go to its temporary directory
    // The record markers come from the library's string table, as after OpenPort.
    qm::ConnectionState connection;
    connection.hInstance = qm::RegisterResources();
    qm::CHideDialog dialog(connection);
    {
        // Every packet's payload reaches the page file.
        connection.bWaitData = 1;
        connection.bAppend = 0;
        for (std::size_t at = 0; at < stream.size(); at += 5000) {
            const std::size_t n = std::min<std::size_t>(5000, stream.size() - at);
            dialog.ParseChunk(reinterpret_cast<const std::uint8_t*>(stream.data() + at), static_cast<DWORD>(n));
        }
        std::uintmax_t written = 0;
        for (const auto& entry : std::filesystem::directory_iterator(sandbox.TempDir()))
            if (entry.path().filename().string().rfind("IMD", 0) == 0) written += entry.file_size();
        connection.ResetImageData();
        // The page file is still open: its stream may hold the last packet.
        if (written + payload.size() < static_cast<std::uintmax_t>(kPackets) * payload.size()) {
            state.SkipWithError(("the page file holds " + std::to_string(written) + " bytes").c_str());
            return;
        }
    }
    for (auto _ : state) {
        connection.bWaitData = 1;
        connection.bAppend = 0;
        const auto start = Clock::now();
        for (std::size_t at = 0; at < stream.size(); at += 5000) {
            const std::size_t n = std::min<std::size_t>(5000, stream.size() - at);
            dialog.ParseChunk(reinterpret_cast<const std::uint8_t*>(stream.data() + at),
                              static_cast<DWORD>(n));
        }
        state.SetIterationTime(Seconds(Clock::now() - start));
        connection.ResetImageData();  // closes and deletes the page file
    }
    connection.bWaitData = 0;
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
}

BENCHMARK(BM_ParseImagePackets)->Name("Parser/image_packets")->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace qmbench

BENCHMARK_MAIN();
