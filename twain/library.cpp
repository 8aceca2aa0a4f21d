// The port library as the data source reaches it: quelmorn.dll, loaded from
// the data source's own folder only (never from the current directory or the
// search path, where anyone may have put a file of that name), and its six
// functions under their own names, so that the host layer calls them as it
// calls the library anywhere. A DLL that cannot be found or lacks a function
// behaves as a port with no device behind it.
#include <windows.h>

#include <cstring>

#include "quelmorn/quelmorn.h"

namespace {

using OpenPortFn = int (*)(HWND, HANDLE, HANDLE, int);
using ClosePortFn = void (*)();
using ResetFn = void (*)();
using SetDSWndFn = void (*)(HWND);
using SendCommandFn = int (*)(int, int, int, int, int, int, CommandResult*);
using WaitForBmpFn = DWORD (*)(HGLOBAL*);

struct Library {
    HMODULE module = nullptr;
    OpenPortFn openPort = nullptr;
    ClosePortFn closePort = nullptr;
    ResetFn reset = nullptr;
    SetDSWndFn setDSWnd = nullptr;
    SendCommandFn sendCommand = nullptr;
    WaitForBmpFn waitForBmp = nullptr;
};

HMODULE OwnModule() {
    HMODULE module = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<const char*>(&OwnModule), &module);
    return module;
}

HMODULE LoadBesideThisModule() {
    char path[MAX_PATH + 1] = {};
    const DWORD length = GetModuleFileNameA(OwnModule(), path, MAX_PATH);
    if (length > 0 && length < MAX_PATH) {
        char* slash = std::strrchr(path, '\\');
        const char name[] = "quelmorn.dll";
        if (slash != nullptr && static_cast<std::size_t>(slash + 1 - path) + sizeof name <= sizeof path) {
            std::memcpy(slash + 1, name, sizeof name);
            return LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        }
    }
    return nullptr;
}

template <class Fn>
Fn Find(HMODULE module, const char* name) {
    // Through the generic function pointer type, which GCC accepts as any other.
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

const Library& Loaded() {
    static const Library library = [] {
        Library l;
        l.module = LoadBesideThisModule();
        if (l.module == nullptr) {
            OutputDebugStringA("quelmorn.ds: no quelmorn.dll beside the data source\n");
            return l;
        }
        l.openPort = Find<OpenPortFn>(l.module, "OpenPort");
        l.closePort = Find<ClosePortFn>(l.module, "ClosePort");
        l.reset = Find<ResetFn>(l.module, "Reset");
        l.setDSWnd = Find<SetDSWndFn>(l.module, "SetDSWnd");
        l.sendCommand = Find<SendCommandFn>(l.module, "SendCommand");
        l.waitForBmp = Find<WaitForBmpFn>(l.module, "WaitForBmp");
        return l;
    }();
    return library;
}

}  // namespace

int OpenPort(HWND hWnd, HANDLE hBmpEvent, HANDLE hNextEvent, int nMode) {
    const Library& l = Loaded();
    return l.openPort != nullptr ? l.openPort(hWnd, hBmpEvent, hNextEvent, nMode) : QM_OPEN_NO_DEVICE;
}

void ClosePort(void) {
    if (const Library& l = Loaded(); l.closePort != nullptr) l.closePort();
}

void Reset(void) {
    if (const Library& l = Loaded(); l.reset != nullptr) l.reset();
}

void SetDSWnd(HWND hDSWnd) {
    if (const Library& l = Loaded(); l.setDSWnd != nullptr) l.setDSWnd(hDSWnd);
}

int SendCommand(int nCode, int nArg1, int nArg2, int nArg3, int nArg4, int nArg5, CommandResult* pResult) {
    const Library& l = Loaded();
    return l.sendCommand != nullptr ? l.sendCommand(nCode, nArg1, nArg2, nArg3, nArg4, nArg5, pResult)
                                    : QM_ERR_WRITE;
}

DWORD WaitForBmp(HGLOBAL* phBmpPath) {
    const Library& l = Loaded();
    if (l.waitForBmp != nullptr) return l.waitForBmp(phBmpPath);
    if (phBmpPath != nullptr) *phBmpPath = nullptr;
    return WAIT_FAILED;
}
