// The connection state shared by every part of the library. There is one
// connection per loaded library, so it lives in process-wide globals.
//
// Flags and counters that one thread writes and another polls are atomics.
#pragma once

#include <atomic>
#include <cstdint>

#include "quelmorn/system.h"
#include "stream/page_info.h"
#include "stream/ptr_list.h"

namespace qm {

class CDataBlock;
class CHideDialog;
class CPortThread;

// Static objects, alive from load to unload.
extern PtrList<PageInfo> g_lstPage;        // complete pages waiting to be decoded
extern PtrList<CDataBlock> g_lstResponse;  // replies waiting to be claimed
extern platform::File g_fileData;          // "c:\Data.tmp": raw bytes read
extern platform::File g_fileDataID;        // "c:\DataID.tmp": record codes
extern platform::File g_fileDataSpeed;     // "c:\DataSped.txt": page timings
extern platform::File g_fileImage;         // the page file being received

// Connection globals.
extern HINSTANCE g_hInstance;
extern std::atomic<HANDLE> g_hPort;  // 0 before the first open; INVALID_HANDLE_VALUE when closed
extern COMMTIMEOUTS g_timeouts;
extern CRITICAL_SECTION g_csPort;    // serialises every device operation
extern std::atomic<HWND> g_hWnd;     // the host's main window
extern std::atomic<HWND> g_hDSWnd;   // the host's progress window; 0 means none
extern std::atomic<HANDLE> g_hBmpEvent;
extern std::atomic<HANDLE> g_hNextEvent;
extern std::atomic<HANDLE> g_hEndEvent;
extern std::atomic<HGLOBAL> g_hBmpPath;
extern std::atomic<CPortThread*> g_pPortThread;
extern std::atomic<CHideDialog*> g_pHideDlg;

extern std::atomic<int> g_nOpenMode;   // 0 widens every BMP row by 64 bytes
extern std::atomic<int> g_bWaitData;   // image data is expected
extern std::atomic<int> g_bFileMode;   // a START scan is running
extern std::atomic<int> g_bPreview;    // the page in transfer is a preview page
extern std::atomic<int> g_bSendPic;    // a page is being decoded and handed over
extern std::atomic<int> g_bCancel;     // abort request
extern std::atomic<int> g_bClosing;    // ClosePort runs: no page is handed over any more
extern std::atomic<int> g_nCurDataSize;
extern std::atomic<PageInfo*> g_pCurPage;  // the page being decoded; owned by the delivery
extern std::atomic<int> g_nPageDone;
extern std::atomic<int> g_nPageTotal;
extern std::atomic<int> g_nPacketNo;
extern int g_bAppend;                  // port thread only
inline constexpr int kReadBufferSize = 5000;
extern std::uint8_t g_readBuf[kReadBufferSize];
extern char g_szImagePath[MAX_PATH];

// Page timing for the speed trace (calendar seconds).
extern std::int64_t g_timePageStart;
extern std::int64_t g_timeDecodeStart;
extern std::int64_t g_spanElapsed;

}  // namespace qm
