/*
 * Measures one end-to-end transfer through the port library against an emulated device, and
 * reports it as a benchmark. RunTransfer installs a device holding a ten-page file, opens the
 * port, sends FILESTART and then plays the host: it waits for a page, deletes its BMP and signals
 * for the next. The benchmark sums the results of its iterations and turns them into rates and
 * shares of the design limit.
 */
#include "transfer.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_env.h"
#include "emulator/device.h"
#include "emulator/document_store.h"
#include "emulator/sample_document.h"
#include "quelmorn/platform.h"
#include "quelmorn/quelmorn.h"

namespace qmbench {

namespace {

using Clock = std::chrono::steady_clock;
using namespace qm::win32;  // the host side of the Win32 calls
namespace emu = qm::emulator;

// The file: the three sample pages (an invoice, a form, a report with a
// photograph) over and over, ten pages, MMR at 200 dpi.
emu::DocumentStore TenPageStore(std::size_t* codedBytes) {
    emu::DocumentStore store;
    store.AddBox(1, "BENCH");
    std::vector<emu::Page> pages;
    const std::vector<emu::Bitmap> sample = emu::MakeSampleDocument();
    // The index wraps around the samples: with three of them, page 10 (i = 9) is the first sample
    // again.
    for (int i = 0; i < kTransferPages; ++i) pages.push_back(emu::Page{sample[i % sample.size()], 0});
    emu::FileOptions options;
    options.coding = emu::Coding::MMR;
    const int file = store.AddFile(1, std::move(pages), options);
    *codedBytes = 0;
    // Storing the file already coded its pages in MMR, so this adds up kept bytes, without any
    // packet framing.
    for (const auto& page : store.FindFile(1, file)->pages) *codedBytes += page->Coded(emu::Coding::MMR).size();
    return store;
}

// Frees the blocks that messages hand to the host.
void Drain(HWND window) {
    MSG msg{};
    while (qm::platform::GetMessageTimeout(window, &msg, 0)) {
        // For these messages lParam is a global memory handle that the receiver must free; zero
        // means no block came along.
        if ((msg.message == QM_MSG_SCAN_STATUS || msg.message == QM_MSG_FILE_INFO ||
             msg.message == QM_MSG_PREVIEW_DONE) &&
            msg.lParam != 0) {
            GlobalFree(reinterpret_cast<HGLOBAL>(msg.lParam));
        }
    }
}

}  // namespace

TransferResult RunTransfer() {
    TransferResult result;
    qm::platform::SetTempDirectory(ScratchDir());
    qm::platform::SetTraceDirectory(ScratchDir());
    auto device = std::make_shared<emu::EmulatedDevice>(TenPageStore(&result.codedBytes));
    emu::InstallDevice(device);

    HWND main = qm::platform::CreateMessageWindow();
    HWND progress = qm::platform::CreateMessageWindow();
    // Manual reset: a successful wait leaves this event signalled. The next one resets itself, so
    // each SetEvent releases a single wait.
    HANDLE bmpEvent = CreateEventA(nullptr, 1, 0, nullptr);
    HANDLE nextEvent = CreateEventA(nullptr, 0, 0, nullptr);
    if (OpenPort(main, bmpEvent, nextEvent, 1) == 0) {
        SetDSWnd(progress);
        CommandResult info{};
        // The clock starts after OpenPort, so opening the port is not counted.
        const auto start = Clock::now();
        const int sent = SendCommand(QM_CMD_FILESTART, 1, 1, 0, 0, 0, &info);
        result.commandSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (sent == 0) {
            for (int page = 0; page < kTransferPages; ++page) {
                // A page that takes over 60 seconds ends the loop, which leaves the page count
                // short and ok false.
                if (WaitForSingleObject(bmpEvent, 60000) != WAIT_OBJECT_0) break;
                HGLOBAL block = nullptr;
                if (WaitForBmp(&block) != WAIT_OBJECT_0 || block == nullptr) break;
                // The path is copied out because the block is freed before the file is deleted.
                const std::string path(static_cast<const char*>(GlobalLock(block)));
                GlobalUnlock(block);
                GlobalFree(block);
                DeleteFileA(path.c_str());
                ++result.pages;
                Drain(main);
                Drain(progress);
                // Signalled only once the page's file is deleted and its messages are drained.
                SetEvent(nextEvent);
            }
        }
        // Taken before ClosePort, so closing is not counted either.
        result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        ClosePort();
    }
    Drain(main);
    Drain(progress);
    result.bytesRead = device->GetCounters().bytesRead;
    result.ok = result.pages == kTransferPages;
    CloseHandle(bmpEvent);
    CloseHandle(nextEvent);
    DestroyWindow(main);
    DestroyWindow(progress);
    emu::UninstallDevice();
    return result;
}

namespace {

void BM_Transfer(benchmark::State& state) {
    TransferResult last;
    double seconds = 0, command = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        last = RunTransfer();
        if (!last.ok) {
            state.SkipWithError("the transfer did not deliver every page");
            break;
        }
        state.SetIterationTime(last.seconds);
        seconds += last.seconds;
        command += last.commandSeconds;
        bytes += last.bytesRead;
    }
    // A failed transfer leaves its error as the only result, with no counters.
    if (!last.ok) return;
    const double n = static_cast<double>(state.iterations());
    state.counters["pages/s"] = kTransferPages * n / seconds;
    state.counters["read_KB/s"] = static_cast<double>(bytes) / seconds / 1e3;
    state.counters["read_KB"] = static_cast<double>(bytes) / n / 1e3;
    state.counters["coded_KB"] = static_cast<double>(last.codedBytes) / 1e3;
    state.counters["s_command"] = command / n;
    // Share of the design limit (500 KB/s), over the whole time and over the
    // time less the port writer's 200 ms pause after the FILESTART write.
    state.counters["of_limit"] = static_cast<double>(bytes) / seconds / kDesignBytesPerSecond;
    // For example, 1,000,000 bytes in one 2.2 s transfer give 0.91 of the limit, and 1.0 once the
    // 0.2 s pause is taken off.
    state.counters["of_limit_less_pause"] =
        static_cast<double>(bytes) / (seconds - n * kWritePauseSeconds) / kDesignBytesPerSecond;
}

// Manual time keeps device setup and teardown out of the result; each repetition runs one
// transfer.
BENCHMARK(BM_Transfer)->Name("Transfer/10_pages_MMR")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace qmbench
