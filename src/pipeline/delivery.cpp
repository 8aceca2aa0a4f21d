#include "pipeline/delivery.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "command/port_writer.h"
#include "decode/decode.h"
#include "decode/decoders.h"
#include "exports/globals.h"
#include "pipeline/bmp_writer.h"
#include "pipeline/hide_dialog.h"
#include "quelmorn/quelmorn.h"
#include "resources/resources.h"

namespace qm {

namespace {

// How often a page waiting for the host looks whether the connection closes.
constexpr DWORD kCloseCheckMs = 50;

// The decode failure message box, shown on the port thread.
void ShowDecodeFailed() {
    char text[128] = {};
    LoadStringA(g_hInstance, IDS_DECODE_FAILED, text, sizeof text);
    MessageBoxA(nullptr, text, kApplicationTitle, MB_OK);
}

// Stores a new path block for WaitForBmp. A block still there was never
// handed out (the host let a page go without taking it): it is freed with
// its BMP, so that nothing is lost track of.
void StoreBmpPath(HGLOBAL block) {
    if (HGLOBAL old = g_hBmpPath.exchange(block)) DiscardPathBlock(old);
}

// True when the delivery's path names a BMP to hand over.
bool BmpReady(const char* path) {
    if (path != nullptr && path[0] != '\0' && platform::FileExists(path)) return true;
    platform::DebugTrace("no BMP to hand over\n");
    return false;
}

}  // namespace

void ReportFileFailure(const char* verb, const char* path, int error, const char* otherwise) {
    const char* reason = error != 0 ? std::strerror(error) : (otherwise != nullptr ? otherwise : "unknown error");
    std::string text = std::string("Cannot ") + verb + " " + (path != nullptr ? path : "") + ": " + reason;
    platform::DebugTrace("%s: page lost\n", text.c_str());
    MessageBoxA(nullptr, text.c_str(), kApplicationTitle, MB_OK);
}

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

int DecodeNextPage(char** ppPath) {
    g_bSendPic = 1;
    // The record is owned here for the whole decode; g_pCurPage only points
    // at it, so a Reset that forgets the pointer meanwhile loses nothing.
    std::unique_ptr<PageInfo> page = g_lstPage.RemoveHead();
    if (!page) {
        g_bSendPic = 0;
        return 0;
    }
    g_nCurDataSize = page->nDataSize;
    g_pCurPage = page.get();
    struct Forget {
        ~Forget() { g_pCurPage = nullptr; }
    } forget;
    CDecode decode(page->nCompress);
    platform::DebugTrace("Begin decode\n");
    errno = 0;
    decode.Decompress(ppPath);
    const int error = errno;
    const DecodeOutcome outcome = LastDecodeOutcome();
    if (outcome == DecodeOutcome::kWriteFailed || outcome == DecodeOutcome::kOutputOpenFailed) {
        // A decoded page that could not be written whole is lost, never
        // handed over as if it were complete.
        if (*ppPath != nullptr) {
            char directory[MAX_PATH] = {};
            if ((*ppPath)[0] == '\0') GetTempPathA(MAX_PATH, directory);
            ReportFileFailure("write", (*ppPath)[0] != '\0' ? *ppPath : directory, error,
                              DecodeOutcomeText(outcome));
            if ((*ppPath)[0] != '\0') DeleteFileA(*ppPath);
            (*ppPath)[0] = '\0';
        }
    } else if (*ppPath != nullptr && (*ppPath)[0] != '\0') {
        // The writer reports its own failures and leaves no file behind.
        WriteBmpFile(*ppPath);
    }
    g_bSendPic = 0;
    platform::DebugTrace("Decompress end g_bSendPic = %d\n", g_bSendPic.load());
    return 1;
}

void DeliverPage() {
    char pagePath[MAX_PATH];
    std::memcpy(pagePath, g_szImagePath, sizeof pagePath);
    pagePath[MAX_PATH - 1] = '\0';
    char* p = pagePath;

    if (g_bClosing.load() != 0) {
        // No host takes a page any more: it goes with its record.
        DeleteFileA(pagePath);
        g_lstPage.RemoveHead();
        platform::DebugTrace("closing: page dropped\n");
        return;
    }

    if (g_bPreview.load() != 0) {
        SetWatch(0);
        platform::DebugTrace("Before Decompress\n");
        if (DecodeNextPage(&p) == 0) {
            // Without its page record the page cannot be decoded; its file
            // would only be left behind.
            DeleteFileA(pagePath);
            ShowDecodeFailed();
            // Cleared before the host hears of it: a preview it starts on the
            // message must not lose its flag to this one.
            g_bPreview = 0;
            PostMessageA(g_hWnd.load(), QM_MSG_PREVIEW_DONE, 0, 0);
            return;
        }
        g_bPreview = 0;
        platform::DebugTrace("After Decompress\n");
        if (p == nullptr) {
            DeleteFileA(pagePath);
        }
        if (g_bCancel.load() != 0) {
            if (p != nullptr) DeleteFileA(p);
        } else {
            HGLOBAL block = BmpReady(p) ? MakePathBlock(p) : nullptr;
            if (block == nullptr) {
                if (p != nullptr) DeleteFileA(p);
                PostMessageA(g_hWnd.load(), QM_MSG_PREVIEW_DONE, 0, 0);
            } else if (!PostMessageA(g_hWnd.load(), QM_MSG_PREVIEW_DONE, 0,
                                     reinterpret_cast<LPARAM>(block))) {
                DiscardPathBlock(block);
            }
        }
        std::free(p);
        return;
    }

    const int done = ++g_nPageDone;
    if (done == 1) PostMessageA(g_hWnd.load(), QM_MSG_FIRST_PAGE, 0, 0);
    if (done == g_nPageTotal.load()) {
        g_nPageTotal = 0;
        g_nPageDone = 0;
        SetWatch(0);
        g_bWaitData = 0;
        g_bFileMode = 0;
    }
    const DWORD start = GetTickCount();
    if (DecodeNextPage(&p) == 0) {
        DeleteFileA(pagePath);
        ShowDecodeFailed();
        return;
    }
    char line[64];
    std::snprintf(line, sizeof line, "Time Used:%d\n", static_cast<int>(GetTickCount() - start));
    WriteLog(line);
    platform::DebugTrace("Decodeing finish\n");

    if (p == nullptr) DeleteFileA(pagePath);
    if (g_bCancel.load() != 0) {
        // The page is not handed over; WaitForBmp then hands out a null
        // handle, never the previous page's again.
        if (p != nullptr) DeleteFileA(p);
        StoreBmpPath(nullptr);
    } else {
        // A page whose BMP could not be made is handed over as a null handle.
        HGLOBAL block = BmpReady(p) ? MakePathBlock(p) : nullptr;
        if (block == nullptr && p != nullptr) DeleteFileA(p);
        StoreBmpPath(block);
    }
    std::free(p);
    SetEvent(g_hBmpEvent.load());
    // Until the host lets the next page come; a close ends the wait too, also
    // when its one wake-up went to an earlier page.
    while (WaitForSingleObject(g_hNextEvent.load(), kCloseCheckMs) == WAIT_TIMEOUT &&
           g_bClosing.load() == 0) {
    }
    SetWatch(1);
}

int BeLastImage() {
    platform::DebugTrace("BeLastImage__g_bPreview = %d\n", g_bPreview.load());
    return (g_bPreview.load() != 0 || g_nPageDone.load() == g_nPageTotal.load()) ? 1 : 0;
}

}  // namespace qm
