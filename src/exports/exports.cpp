// The six entry points. Each runs the library's sequence and turns anything
// thrown inside into a status, so no exception crosses into the host.
#include <exception>

#include "command/send_command.h"
#include "exports/connection.h"
#include "exports/globals.h"
#include "quelmorn/quelmorn.h"
#include "stream/extra_string.h"

namespace {

template <class Body, class Result>
Result Guarded(const char* name, Result failure, Body body) {
    try {
        return body();
    } catch (const std::exception& e) {
        qm::platform::DebugTrace("%s failed: %s\n", name, e.what());
    } catch (...) {
        qm::platform::DebugTrace("%s failed\n", name);
    }
    return failure;
}

}  // namespace

QM_EXPORT int OpenPort(HWND hWnd, HANDLE hBmpEvent, HANDLE hNextEvent, int nMode) {
    return Guarded("OpenPort", static_cast<int>(QM_OPEN_NO_DEVICE),
                   [&] { return qm::DoOpenPort(hWnd, hBmpEvent, hNextEvent, nMode); });
}

QM_EXPORT void ClosePort(void) {
    Guarded("ClosePort", 0, [] {
        qm::DoClosePort();
        return 0;
    });
}

QM_EXPORT void Reset(void) {
    Guarded("Reset", 0, [] {
        qm::DoReset();
        // A page in progress belongs to the transfer the reset ends; were its
        // file kept open, the next page's packets would be joined to it.
        qm::ResetImageData();
        return 0;
    });
}

QM_EXPORT void SetDSWnd(HWND hDSWnd) { qm::g_hDSWnd = hDSWnd; }

QM_EXPORT int SendCommand(int nCode, int nArg1, int nArg2, int nArg3, int nArg4, int nArg5,
                          CommandResult* pResult) {
    return Guarded("SendCommand", static_cast<int>(QM_ERR_WRITE), [&] {
        return qm::SendCommandImpl(nCode, nArg1, nArg2, nArg3, nArg4, nArg5, pResult);
    });
}

QM_EXPORT DWORD WaitForBmp(HGLOBAL* phBmpPath) {
    return Guarded("WaitForBmp", WAIT_FAILED, [&] { return qm::DoWaitForBmp(phBmpPath); });
}
