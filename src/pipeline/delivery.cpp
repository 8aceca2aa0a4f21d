#include "pipeline/delivery.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/file_failure.h"
#include "command/port_writer.h"
#include "decode/decode.h"
#include "decode/decoders.h"
#include "pipeline/bmp_writer.h"
#include "quelmorn/quelmorn.h"
#include "quelmorn/system.h"
#include "resources/resources.h"

namespace qm {

namespace {

// How often a page waiting for the host looks whether the connection closes.
constexpr DWORD kCloseCheckMs = 50;

// The decode failure message box, shown on the port thread. A page without
// its record while a cancel runs is one the cancel forgot: no failure to show.
void ShowDecodeFailed(const ConnectionState& c) {
    if (c.bCancel.load() != 0) return;
    char text[128] = {};
    LoadStringA(c.hInstance, IDS_DECODE_FAILED, text, sizeof text);
    platform::LibraryReport report;
    report.kind = platform::LibraryReport::Kind::kUndecodedPage;
    platform::Report(report);
    MessageBoxA(nullptr, text, kApplicationTitle, MB_OK);
}

// Stores a new path block for WaitForBmp. A block still there was never
// handed out (the host let a page go without taking it): it is freed with
// its BMP, so that nothing is lost track of.
void StoreBmpPath(ConnectionState& c, HGLOBAL block) {
    if (HGLOBAL old = c.hBmpPath.exchange(block)) DiscardPathBlock(old);
}

// True when the delivery's path names a BMP to hand over.
bool BmpReady(const char* path) {
    if (path != nullptr && path[0] != '\0' && platform::FileExists(path)) return true;
    platform::DebugTrace("no BMP to hand over\n");
    return false;
}

// Hands a page of a transfer to WaitForBmp (a null block: a page that came
// but has no BMP) and waits until the host lets the next page come; a close
// ends the wait too, also when its one wake-up went to an earlier page. The
// watchdog is armed again afterwards, so a device that goes quiet still ends
// the transfer.
void HandOverAndWait(ConnectionState& c, HGLOBAL block) {
    StoreBmpPath(c, block);
    SetEvent(c.hBmpEvent.load());
    while (WaitForSingleObject(c.hNextEvent.load(), kCloseCheckMs) == WAIT_TIMEOUT &&
           c.bClosing.load() == 0) {
    }
    c.watchdog.Set(1);
}

}  // namespace

HGLOBAL MakePathBlock(const char* path) {
    const std::size_t length = std::strlen(path);
    HGLOBAL block = GlobalAlloc(GHND, length + 1);
    if (block == nullptr) return nullptr;
    auto* p = static_cast<char*>(GlobalLock(block));
    if (p == nullptr) {
        GlobalFree(block);
        return nullptr;
    }
    std::memcpy(p, path, length + 1);
    GlobalUnlock(block);
    return block;
}

void DiscardPathBlock(HGLOBAL block) {
    if (block == nullptr) return;
    if (const auto* p = static_cast<const char*>(GlobalLock(block))) {
        const std::size_t size = GlobalSize(block);
        if (size > 0 && std::memchr(p, '\0', size) != nullptr) DeleteFileA(p);
        GlobalUnlock(block);
    }
    GlobalFree(block);
}

int DecodeNextPage(ConnectionState& c, std::unique_ptr<PageInfo> page, char** ppPath) {
    c.bSendPic = 1;
    // The record is owned here for the whole decode; pCurPage only points
    // at it, so a Reset that forgets the pointer meanwhile loses nothing.
    if (!page) {
        c.bSendPic = 0;
        return 0;
    }
    c.nCurDataSize = page->nDataSize;
    c.pCurPage = page.get();
    struct Forget {
        ConnectionState& c;
        ~Forget() { c.pCurPage = nullptr; }
    } forget{c};
    CDecode decode(page->nCompress, page.get(), &c.bCancel);
    platform::DebugTrace("Begin decode\n");
    errno = 0;
    decode.Decompress(ppPath);
    const int error = errno;
    const DecodeOutcome outcome = LastDecodeOutcome();
    if (outcome == DecodeOutcome::kNoDecoder || page->nWidth <= 0) {
        // A coding no decoder knows, or no line width: nothing of the page
        // can be shown, and a blank page in its place would pass for the scan.
        platform::DebugTrace("compression %d, width %d: page not decoded\n", page->nCompress, page->nWidth);
        if (*ppPath != nullptr) {
            if ((*ppPath)[0] != '\0') DeleteFileA(*ppPath);
            std::free(*ppPath);
            *ppPath = nullptr;
        }
        c.bSendPic = 0;
        return 0;
    }
    if (outcome == DecodeOutcome::kWriteFailed || outcome == DecodeOutcome::kOutputOpenFailed) {
        // A decoded page that could not be written whole is lost, never
        // handed over as if it were complete.
        if (*ppPath != nullptr) {
            char directory[MAX_PATH] = {};
            // A directory too long for the file was reported as such.
            const bool named = (*ppPath)[0] != '\0' || GetTempPathForFiles(directory, true) > 0;
            if (named) {
                ReportFileFailure("write", (*ppPath)[0] != '\0' ? *ppPath : directory, error,
                                  DecodeOutcomeText(outcome));
            }
            if ((*ppPath)[0] != '\0') DeleteFileA(*ppPath);
            (*ppPath)[0] = '\0';
        }
    } else if (*ppPath != nullptr && (*ppPath)[0] != '\0') {
        // The lines decoded, before the BMP takes the decoded page's place:
        // the BMP's header keeps the announced height, which a page cut
        // short (or a device announcing more than it sends) does not fill.
        int rows = -1;
        {
            platform::File decoded;
            if (page->nWidth > 0 && decoded.Open(*ppPath, platform::OpenMode::Read)) {
                const std::int64_t length = decoded.Length();
                if (length >= 0) {
                    rows = static_cast<int>(std::min<std::int64_t>(length * 8 / page->nWidth, 0x7FFFFFFF));
                }
            }
        }
        // The writer reports its own failures and leaves no file behind.
        WriteBmpFile(*ppPath, page.get(), c.nOpenMode.load());
        // The page's record for the host: its true width, which the BMP's
        // padded rows do not tell.
        platform::LibraryReport report;
        report.kind = platform::LibraryReport::Kind::kPageRecord;
        report.width = page->nWidth;
        report.height = page->nHeight;
        report.rows = rows;
        report.resolution = page->nResolution;
        report.outcome = static_cast<int>(outcome);
        platform::Report(report);
    }
    c.bSendPic = 0;
    platform::DebugTrace("Decompress end g_bSendPic = %d\n", c.bSendPic.load());
    return 1;
}

void DeliverPage(ConnectionState& c, const char* pageFile, std::unique_ptr<PageInfo> record) {
    char pagePath[MAX_PATH];
    std::memcpy(pagePath, pageFile, sizeof pagePath);
    pagePath[MAX_PATH - 1] = '\0';
    char* p = pagePath;

    const PageHandOver handOver = c.HandOver();
    if (handOver == PageHandOver::kDrop) {
        // No host takes a page any more: it goes with its record.
        DeleteFileA(pagePath);
        platform::DebugTrace("closing: page dropped\n");
        return;
    }

    if (handOver == PageHandOver::kPreview) {
        c.watchdog.Set(0);
        platform::DebugTrace("Before Decompress\n");
        if (DecodeNextPage(c, std::move(record), &p) == 0) {
            // Without its page record the page cannot be decoded; its file
            // would only be left behind.
            DeleteFileA(pagePath);
            ShowDecodeFailed(c);
            // Cleared before the host hears of it: a preview it starts on the
            // message must not lose its flag to this one.
            c.bPreview = 0;
            PostMessageA(c.hWnd.load(), QM_MSG_PREVIEW_DONE, 0, 0);
            return;
        }
        c.bPreview = 0;
        platform::DebugTrace("After Decompress\n");
        if (p == nullptr) {
            DeleteFileA(pagePath);
        }
        if (c.bCancel.load() != 0) {
            if (p != nullptr) DeleteFileA(p);
        } else {
            HGLOBAL block = BmpReady(p) ? MakePathBlock(p) : nullptr;
            if (block == nullptr) {
                if (p != nullptr) DeleteFileA(p);
                PostMessageA(c.hWnd.load(), QM_MSG_PREVIEW_DONE, 0, 0);
            } else if (!PostMessageA(c.hWnd.load(), QM_MSG_PREVIEW_DONE, 0,
                                     reinterpret_cast<LPARAM>(block))) {
                DiscardPathBlock(block);
            }
        }
        std::free(p);
        return;
    }

    const int done = ++c.nPageDone;
    if (done == 1) PostMessageA(c.hWnd.load(), QM_MSG_FIRST_PAGE, 0, 0);
    if (done == c.nPageTotal.load()) {
        c.nPageTotal = 0;
        c.nPageDone = 0;
        c.watchdog.Set(0);
        c.bWaitData = 0;
        c.bFileMode = 0;
    }
    const DWORD start = GetTickCount();
    if (DecodeNextPage(c, std::move(record), &p) == 0) {
        // Without its page record the page cannot be decoded. The host still
        // hears of it, as a page that came without a BMP, so that it neither
        // waits for it for ever nor gives its number to the next page.
        DeleteFileA(pagePath);
        ShowDecodeFailed(c);
        HandOverAndWait(c, nullptr);
        return;
    }
    char line[64];
    std::snprintf(line, sizeof line, "Time Used:%d\n", static_cast<int>(GetTickCount() - start));
    WriteLog(line);
    platform::DebugTrace("Decodeing finish\n");

    if (p == nullptr) DeleteFileA(pagePath);
    HGLOBAL handOverBlock = nullptr;
    if (c.bCancel.load() != 0) {
        // The page is not handed over; WaitForBmp then hands out a null
        // handle, never the previous page's again.
        if (p != nullptr) DeleteFileA(p);
    } else {
        // A page whose BMP could not be made is handed over as a null handle.
        handOverBlock = BmpReady(p) ? MakePathBlock(p) : nullptr;
        if (handOverBlock == nullptr && p != nullptr) DeleteFileA(p);
    }
    std::free(p);
    HandOverAndWait(c, handOverBlock);
}

}  // namespace qm
