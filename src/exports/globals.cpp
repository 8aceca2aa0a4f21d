/*
 * Defines the process-wide connection state and its starting values; there is no logic here.
 */
#include "exports/globals.h"

#include "stream/data_block.h"

namespace qm {

PtrList<PageInfo> g_lstPage;
PtrList<CDataBlock> g_lstResponse;
platform::File g_fileData;
platform::File g_fileDataID;
platform::File g_fileDataSpeed;
platform::File g_fileImage;

HINSTANCE g_hInstance = nullptr;
// Starts as null but is INVALID_HANDLE_VALUE once closed, so a test for an open port has to rule
// out both.
std::atomic<HANDLE> g_hPort{nullptr};
COMMTIMEOUTS g_timeouts{};
// Zeroed memory is not a usable critical section: InitializeCriticalSection has to run before the
// first enter.
CRITICAL_SECTION g_csPort{};
std::atomic<HWND> g_hWnd{nullptr};
std::atomic<HWND> g_hDSWnd{nullptr};
std::atomic<HANDLE> g_hBmpEvent{nullptr};
std::atomic<HANDLE> g_hNextEvent{nullptr};
std::atomic<HANDLE> g_hEndEvent{nullptr};
std::atomic<HGLOBAL> g_hBmpPath{nullptr};
std::atomic<CPortThread*> g_pPortThread{nullptr};
std::atomic<CHideDialog*> g_pHideDlg{nullptr};

std::atomic<int> g_nOpenMode{1};
std::atomic<int> g_bWaitData{0};
std::atomic<int> g_bFileMode{0};
std::atomic<int> g_bPreview{0};
std::atomic<int> g_bSendPic{0};
std::atomic<int> g_bCancel{0};
std::atomic<int> g_bClosing{0};
std::atomic<int> g_nCurDataSize{0};
std::atomic<PageInfo*> g_pCurPage{nullptr};
// Each counter is atomic by itself, so reading done and total together can mix two moments.
std::atomic<int> g_nPageDone{0};
std::atomic<int> g_nPageTotal{0};
std::atomic<int> g_nPacketNo{0};
int g_bAppend = 0;
std::uint8_t g_readBuf[kReadBufferSize];
char g_szImagePath[MAX_PATH];

std::int64_t g_timePageStart = 0;
std::int64_t g_timeDecodeStart = 0;
std::int64_t g_spanElapsed = 0;

}  // namespace qm
