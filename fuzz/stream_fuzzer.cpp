// Fuzz target: the inbound stream. The input's first byte holds the transfer
// flags, the second the number of cuts (0..15), then one 16-bit position per
// cut; the rest is the byte stream from the device, handed to the poller's
// ParseChunk in reads cut at those positions, so that records, markers and
// length fields are split everywhere. Everything the parser and the record
// handler set off runs: reply queueing, page files, decode, BMP and delivery.
//
// Flag bits: 0 bWaitData, 1 bFileMode, 2 bPreview, 3 bCancel of the
// connection, 4 no progress window, 5 nOpenMode.
//
// Afterwards everything the input left is taken down as a host and a close
// would, and no temporary file may be left.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "command/job.h"
#include "exports/connection.h"
#include "fuzz_env.h"
#include "fuzz_input.h"
#include "pipeline/delivery.h"
#include "pipeline/hide_dialog.h"
#include "quelmorn/platform.h"
#include "quelmorn/quelmorn.h"
#include "stream/extra_string.h"

using namespace qm::win32;  // the Win32 calls, as <windows.h> gives them

namespace {

HWND g_mainWindow = nullptr;
HWND g_progressWindow = nullptr;
HANDLE g_bmpEvent = nullptr;
HANDLE g_nextEvent = nullptr;

// Takes the host's messages; frees the blocks that come with them as the host
// would (a preview page's path block with its BMP).
void DrainWindow(HWND window) {
    MSG msg{};
    while (qm::platform::GetMessageTimeout(window, &msg, 0)) {
        auto block = reinterpret_cast<HGLOBAL>(msg.lParam);
        switch (msg.message) {
            case QM_MSG_SCAN_STATUS:
            case QM_MSG_FILE_INFO:
                if (block != nullptr) GlobalFree(block);
                break;
            case QM_MSG_PREVIEW_DONE:
                if (block != nullptr) qm::DiscardPathBlock(block);
                break;
            default:
                break;
        }
    }
}

std::vector<std::size_t> CutPositions(qm::fuzz::FuzzInput& in, std::size_t streamSize) {
    const int cuts = in.Byte() % 16;
    std::vector<std::size_t> positions;
    for (int i = 0; i < cuts; ++i) {
        const auto word = static_cast<std::size_t>(in.Word());
        if (streamSize > 1) positions.push_back(1 + word % (streamSize - 1));
    }
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    return positions;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qm::fuzz::InitEnvironment();
    g_mainWindow = qm::platform::CreateMessageWindow();
    g_progressWindow = qm::platform::CreateMessageWindow();
    g_bmpEvent = CreateEventA(nullptr, 1, 0, nullptr);
    // The host lets every page go at once: a manual-reset event kept set.
    g_nextEvent = CreateEventA(nullptr, 1, 1, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qm;
    fuzz::FuzzInput in(data, size);
    const int flags = in.Byte();
    // The cut positions come before the stream; their count is read first, so
    // the stream's size is known only afterwards: read them against the size
    // of everything behind the count byte.
    fuzz::FuzzInput header = in;
    const int cuts = header.Byte() % 16;
    const std::size_t streamSize = size > 2u + 2u * cuts ? size - 2u - 2u * cuts : 0;
    const std::vector<std::size_t> positions = CutPositions(in, streamSize);
    const std::string stream = in.RestString();

    ConnectionState& c = LibraryConnection().State();
    c.ResetTransfer();
    c.hWnd = g_mainWindow;
    c.hBmpEvent = g_bmpEvent;
    c.hNextEvent = g_nextEvent;
    c.bWaitData = flags & 1;
    c.bFileMode = (flags >> 1) & 1;
    c.bPreview = (flags >> 2) & 1;
    c.bCancel = (flags >> 3) & 1;
    c.hDSWnd = (flags & 0x10) ? nullptr : g_progressWindow;
    c.nOpenMode = (flags >> 5) & 1;
    c.fileDataID.Open("c:\\DataID.tmp", platform::OpenMode::WriteTruncate);
    c.fileDataSpeed.Open("c:\\DataSped.txt", platform::OpenMode::WriteTruncate);

    {
        CHideDialog dialog(c);
        PublishHideDialog(c, &dialog);
        dialog.OnInitDialog();
        std::size_t at = 0;
        for (std::size_t cut : positions) {
            dialog.ParseChunk(reinterpret_cast<const std::uint8_t*>(stream.data()) + at,
                              static_cast<DWORD>(cut - at));
            at = cut;
        }
        if (at < stream.size()) {
            dialog.ParseChunk(reinterpret_cast<const std::uint8_t*>(stream.data()) + at,
                              static_cast<DWORD>(stream.size() - at));
        }
        PublishHideDialog(c, nullptr);
        dialog.DestroyWindow();
    }

    if (c.lstResponse.GetCount() > kMaxQueuedReplies) fuzz::Finding("the reply list grew past its bound");

    // Take down what is left as a close does.
    c.ResetImageData();
    if (HGLOBAL untaken = c.hBmpPath.exchange(nullptr)) DiscardPathBlock(untaken);
    ResetEvent(g_bmpEvent);
    DrainWindow(g_mainWindow);
    DrainWindow(g_progressWindow);
    c.ResetTransfer();
    c.bAppend = 0;
    c.fileDataID.Close();
    c.fileDataSpeed.Close();
    fuzz::ExpectNoTempFiles("by the inbound stream");
    return 0;
}
