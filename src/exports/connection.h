// The library's one connection and the sequences behind the exported entry
// points. The entry points (exports.cpp) are shims over LibraryConnection();
// every other part of the library works on the ConnectionState it is handed
// (base/connection_state.h, where the lock order is written down).
#pragma once

#include "base/connection_state.h"
#include "quelmorn/system.h"
#include "quelmorn/quelmorn.h"

namespace qm {

class Connection {
public:
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // OpenPort: QM_OPEN_OK, or QM_OPEN_NO_DEVICE / QM_OPEN_TIMEOUTS /
    // QM_OPEN_NOT_READY with no connection left behind (also when something
    // throws on the way).
    int Open(HWND hWnd, HANDLE hBmpEvent, HANDLE hNextEvent, int nMode);
    void Close();
    // Reset: the Reset body, and the page in progress thrown away.
    void Reset();
    void SetDSWnd(HWND hDSWnd) { state_.hDSWnd = hDSWnd; }
    int SendCommand(int nCode, int nArg1, int nArg2, int nArg3, int nArg4, int nArg5, CommandResult* pResult);
    DWORD WaitForBmp(HGLOBAL* phBmpPath);

    ConnectionState& State() { return state_; }

private:
    ConnectionState state_;
};

// The connection of the loaded library.
Connection& LibraryConnection();

inline constexpr const char* kDeviceName = "\\\\.\\DOLV1";
inline constexpr DWORD kEndWaitMs = 10000;
inline constexpr const char* kEndEventName = "End Event";

}  // namespace qm
