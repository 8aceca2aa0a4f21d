// The six entry points: shims over the library's one connection. Nothing
// thrown inside crosses into the host (exports/c_edge.h).
#include "exports/c_edge.h"
#include "exports/connection.h"
#include "quelmorn/quelmorn.h"

using qm::AtCEdge;
using qm::EntryPoint;
using qm::LibraryConnection;

// The connection is constructed on the first call to LibraryConnection, inside the edge, so a
// throw from there also becomes a status.
QM_EXPORT int OpenPort(HWND hWnd, HANDLE hBmpEvent, HANDLE hNextEvent, int nMode) {
    return AtCEdge<int>(EntryPoint::kOpenPort,
                        [&] { return LibraryConnection().Open(hWnd, hBmpEvent, hNextEvent, nMode); });
}

// The 0 only gives AtCEdge a result and is dropped; a failure here shows in the trace alone.
QM_EXPORT void ClosePort(void) {
    AtCEdge<int>(EntryPoint::kClosePort, [] {
        LibraryConnection().Close();
        return 0;
    });
}

QM_EXPORT void Reset(void) {
    AtCEdge<int>(EntryPoint::kReset, [] {
        LibraryConnection().Reset();
        return 0;
    });
}

QM_EXPORT void SetDSWnd(HWND hDSWnd) {
    AtCEdge<int>(EntryPoint::kSetDSWnd, [&] {
        LibraryConnection().SetDSWnd(hDSWnd);
        return 0;
    });
}

// An exception reaches the host as QM_ERR_WRITE.
QM_EXPORT int SendCommand(int nCode, int nArg1, int nArg2, int nArg3, int nArg4, int nArg5,
                          CommandResult* pResult) {
    return AtCEdge<int>(EntryPoint::kSendCommand, [&] {
        return LibraryConnection().SendCommand(nCode, nArg1, nArg2, nArg3, nArg4, nArg5, pResult);
    });
}

// Blocks without a timeout until the BMP event is set. The host then owns the block it receives,
// which may be null; passing a null phBmpPath discards it.
QM_EXPORT DWORD WaitForBmp(HGLOBAL* phBmpPath) {
    return AtCEdge<DWORD>(EntryPoint::kWaitForBmp, [&] { return LibraryConnection().WaitForBmp(phBmpPath); });
}
