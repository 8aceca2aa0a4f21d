#include "exports/connection.h"

#include <cstring>
#include <mutex>

#include "command/job.h"
#include "command/port_writer.h"
#include "command/send_command.h"
#include "pipeline/delivery.h"
#include "pipeline/port_thread.h"
#include "resources/resources.h"

namespace qm {

namespace {

constexpr int kCaptionBuffer = 128;
constexpr DWORD kReadIntervalMs = 1000;
constexpr DWORD kReadTotalConstantMs = 1000;
constexpr DWORD kWriteTotalConstantMs = 8000;

bool ValidHandle(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

}  // namespace

Connection& LibraryConnection() {
    static Connection connection;
    return connection;
}

int Connection::Open(HWND hWnd, HANDLE hBmpEvent, HANDLE hNextEvent, int nMode) {
    ConnectionState& c = state_;
    std::lock_guard guard(c.csConnection);
    // One connection per library: a second open leaves the first alone, and
    // so does an open while the port thread of a closed one still winds down.
    if (c.IsOpen() || PortThreadAlive(c)) return QM_OPEN_NO_DEVICE;
    c.bClosing = 0;

    HMODULE module = GetModuleHandleA(kModuleName);
    if (module == nullptr) module = GetModuleHandleA(kFallbackModuleName);
    if (module == nullptr) module = RegisterResources();
    c.hInstance = module;
    c.hWnd = hWnd;

    HANDLE port = CreateFileA(kDeviceName, GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    c.hPort = port;
    if (!ValidHandle(port)) {
        c.hPort = INVALID_HANDLE_VALUE;
        return QM_OPEN_NO_DEVICE;
    }
    // Whatever ends the open early, by a status or by a throw, leaves no
    // connection: the handle closed, the trace files and the temporary
    // directory given back.
    bool tempDirectory = false;
    bool opened = false;
    struct Undo {
        ConnectionState& c;
        const bool& tempDirectory;
        const bool& opened;
        ~Undo() {
            if (opened) return;
            c.Release();
            if (tempDirectory) platform::EndPrivateTempDirectory();
        }
    } undo{c, tempDirectory, opened};

    char caption[kCaptionBuffer] = {};
    LoadStringA(c.hInstance, IDS_ERROR_CAPTION, caption, kCaptionBuffer);
    c.ResetTransfer();
    c.nOpenMode = nMode;
    // The connection's temporary files go to a directory of its own; without
    // one they go to the temporary directory itself.
    platform::BeginPrivateTempDirectory();
    tempDirectory = true;

    if (!GetCommTimeouts(port, &c.timeouts)) {
        MessageBoxA(hWnd, "ERROR: Failed to get timeout", caption, MB_OK);
        return QM_OPEN_TIMEOUTS;
    }
    c.timeouts.ReadIntervalTimeout = kReadIntervalMs;
    c.timeouts.ReadTotalTimeoutConstant = kReadTotalConstantMs;
    c.timeouts.WriteTotalTimeoutConstant = kWriteTotalConstantMs;
    if (!SetCommTimeouts(port, &c.timeouts)) {
        MessageBoxA(hWnd, "ERROR: Failed to set timeout.Error", caption, MB_OK);
        return QM_OPEN_TIMEOUTS;
    }

    if (IsDeviceReady(c, port) == 0) return QM_OPEN_NOT_READY;
    ClearResponseList(c);

    // Trace files that cannot be made only cost their trace.
    c.fileData.Open("c:\\Data.tmp", platform::OpenMode::WriteTruncate);
    c.fileDataID.Open("c:\\DataID.tmp", platform::OpenMode::WriteTruncate);
    c.fileDataSpeed.Open("c:\\DataSped.txt", platform::OpenMode::WriteTruncate);

    c.hBmpEvent = hBmpEvent;
    c.hNextEvent = hNextEvent;
    CPortThread* thread = CPortThread::Start(c);
    c.pPortThread = thread;
    if (thread == nullptr) return QM_OPEN_NOT_READY;
    opened = true;
    return QM_OPEN_OK;
}

void Connection::Close() {
    ConnectionState& c = state_;
    std::lock_guard guard(c.csConnection);
    if (!c.IsOpen()) return;

    // The port thread may hold further pages behind the one the host has not
    // taken: none of them waits for the host any more.
    c.bClosing = 1;
    SetEvent(c.hNextEvent.load());
    HANDLE end = CreateEventA(nullptr, 1, 0, kEndEventName);
    c.hEndEvent = end;
    if (CPortThread* thread = c.pPortThread.exchange(nullptr)) thread->PostQuit();
    WaitForSingleObject(end, kEndWaitMs);
    c.hEndEvent = nullptr;
    CloseHandle(end);
    FinishClose(c);

    // Neither a page cut off by the close nor a BMP announced but never taken
    // by the host is left behind in the temporary directory.
    c.ResetImageData();
    if (HGLOBAL untaken = c.hBmpPath.exchange(nullptr)) DiscardPathBlock(untaken);
    c.ResetTransfer();
    platform::EndPrivateTempDirectory();
    if (!PortThreadAlive(c)) c.bClosing = 0;
}

void Connection::Reset() {
    state_.ResetTransfer();
    // A page in progress belongs to the transfer the reset ends; were its
    // file kept open, the next page's packets would be joined to it.
    state_.ResetImageData();
}

int Connection::SendCommand(int nCode, int nArg1, int nArg2, int nArg3, int nArg4, int nArg5,
                            CommandResult* pResult) {
    return SendCommandImpl(state_, nCode, nArg1, nArg2, nArg3, nArg4, nArg5, pResult);
}

DWORD Connection::WaitForBmp(HGLOBAL* phBmpPath) {
    HANDLE event = state_.hBmpEvent.load();
    const DWORD result = WaitForSingleObject(event, INFINITE);
    if (result == WAIT_OBJECT_0) ResetEvent(event);
    // Each block is handed out once: the host owns it from here on.
    HGLOBAL block = state_.hBmpPath.exchange(nullptr);
    if (phBmpPath != nullptr) {
        *phBmpPath = block;
    } else if (block != nullptr) {
        DiscardPathBlock(block);
    }
    return result;
}

}  // namespace qm
