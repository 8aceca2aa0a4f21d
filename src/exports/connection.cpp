#include "exports/connection.h"

#include <cstring>

#include "command/job.h"
#include "command/port_writer.h"
#include "exports/globals.h"
#include "pipeline/delivery.h"
#include "pipeline/port_thread.h"
#include "resources/resources.h"
#include "stream/extra_string.h"

namespace qm {

namespace {

constexpr int kCaptionBuffer = 128;
constexpr DWORD kReadIntervalMs = 1000;
constexpr DWORD kReadTotalConstantMs = 1000;
constexpr DWORD kWriteTotalConstantMs = 8000;

bool ValidHandle(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

// Serialises the open, close and reset sequences against each other.
std::mutex g_csConnection;

}  // namespace

bool ConnectionOpen() { return ValidHandle(g_hPort.load()); }

void DoReset() {
    ClearResponseList();
    ClearPageList();
    g_bSendPic = 0;
    g_bPreview = 0;
    g_bWaitData = 0;
    g_bFileMode = 0;
    g_nPageDone = 0;
    g_nPageTotal = 0;
    g_pCurPage = nullptr;
    g_nPacketNo = 0;
    g_hDSWnd = nullptr;
    g_nOpenMode = 1;
    g_bCancel = 0;
}

void ReleaseConnection() {
    if (HANDLE port = g_hPort.exchange(INVALID_HANDLE_VALUE); ValidHandle(port)) CloseHandle(port);
    DeleteCriticalSection(&g_csPort);
    g_fileData.Close();
    g_fileDataID.Close();
    g_fileDataSpeed.Close();
}

int DoOpenPort(HWND hWnd, HANDLE hBmpEvent, HANDLE hNextEvent, int nMode) {
    std::lock_guard guard(g_csConnection);
    // One connection per library: a second open leaves the first alone, and
    // so does an open while the port thread of a closed one still winds down.
    if (ConnectionOpen() || PortThreadAlive()) return 2;
    g_bClosing = 0;

    HMODULE module = GetModuleHandleA(kModuleName);
    if (module == nullptr) module = GetModuleHandleA(kFallbackModuleName);
    if (module == nullptr) module = RegisterResources();
    g_hInstance = module;
    g_hWnd = hWnd;

    HANDLE port = CreateFileA(kDeviceName, GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    g_hPort = port;
    char caption[kCaptionBuffer] = {};
    LoadStringA(g_hInstance, IDS_ERROR_CAPTION, caption, kCaptionBuffer);
    if (!ValidHandle(port)) {
        g_hPort = INVALID_HANDLE_VALUE;
        return 2;
    }

    DoReset();
    g_nOpenMode = nMode;
    // The connection's temporary files go to a directory of its own; without
    // one they go to the temporary directory itself.
    platform::BeginPrivateTempDirectory();

    auto closeFailed = [&]() {
        CloseHandle(port);
        g_hPort = INVALID_HANDLE_VALUE;
        platform::EndPrivateTempDirectory();
    };
    if (!GetCommTimeouts(port, &g_timeouts)) {
        MessageBoxA(hWnd, "ERROR: Failed to get timeout", caption, MB_OK);
        closeFailed();
        return 6;
    }
    g_timeouts.ReadIntervalTimeout = kReadIntervalMs;
    g_timeouts.ReadTotalTimeoutConstant = kReadTotalConstantMs;
    g_timeouts.WriteTotalTimeoutConstant = kWriteTotalConstantMs;
    if (!SetCommTimeouts(port, &g_timeouts)) {
        MessageBoxA(hWnd, "ERROR: Failed to set timeout.Error", caption, MB_OK);
        closeFailed();
        return 6;
    }

    InitializeCriticalSection(&g_csPort);
    if (IsDeviceReady(port) == 0) {
        DeleteCriticalSection(&g_csPort);
        closeFailed();
        return 1;
    }
    ClearResponseList();

    // Trace files that cannot be made only cost their trace.
    g_fileData.Open("c:\\Data.tmp", platform::OpenMode::WriteTruncate);
    g_fileDataID.Open("c:\\DataID.tmp", platform::OpenMode::WriteTruncate);
    g_fileDataSpeed.Open("c:\\DataSped.txt", platform::OpenMode::WriteTruncate);

    g_hBmpEvent = hBmpEvent;
    g_hNextEvent = hNextEvent;
    g_pHideDlg = nullptr;
    CPortThread* thread = CPortThread::Start();
    g_pPortThread = thread;
    if (thread == nullptr) {
        ReleaseConnection();
        platform::EndPrivateTempDirectory();
        return 1;
    }
    return 0;
}

void DoClosePort() {
    std::lock_guard guard(g_csConnection);
    if (!ConnectionOpen()) return;

    // The port thread may hold further pages behind the one the host has not
    // taken: none of them waits for the host any more.
    g_bClosing = 1;
    SetEvent(g_hNextEvent.load());
    HANDLE end = CreateEventA(nullptr, 1, 0, kEndEventName);
    g_hEndEvent = end;
    if (CPortThread* thread = g_pPortThread.exchange(nullptr)) thread->PostQuit();
    WaitForSingleObject(end, kEndWaitMs);
    g_hEndEvent = nullptr;
    CloseHandle(end);
    FinishClose();

    // Neither a page cut off by the close nor a BMP announced but never taken
    // by the host is left behind in the temporary directory.
    ResetImageData();
    if (HGLOBAL untaken = g_hBmpPath.exchange(nullptr)) DiscardPathBlock(untaken);
    DoReset();
    platform::EndPrivateTempDirectory();
    if (!PortThreadAlive()) g_bClosing = 0;
}

DWORD DoWaitForBmp(HGLOBAL* phBmpPath) {
    HANDLE event = g_hBmpEvent.load();
    const DWORD result = WaitForSingleObject(event, INFINITE);
    if (result == WAIT_OBJECT_0) ResetEvent(event);
    // Each block is handed out once: the host owns it from here on.
    HGLOBAL block = g_hBmpPath.exchange(nullptr);
    if (phBmpPath != nullptr) {
        *phBmpPath = block;
    } else if (block != nullptr) {
        DiscardPathBlock(block);
    }
    return result;
}

}  // namespace qm
