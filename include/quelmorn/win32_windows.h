// The Win32 names as the library sees them on Windows: the system's own from
// <windows.h> and <ntddpar.h>, except a few calls that the platform layer
// stands between so that a test program can put a scripted device, a clock, a
// message-box handler, a temporary directory and a printer list behind them.
// Library code in namespace qm calls them unqualified and reaches these, as on
// POSIX it reaches the platform layer's own.
//
// Handles are plain pointers here (NO_STRICT), as on POSIX: with typed handles,
// argument-dependent lookup would find the system's MessageBoxA beside ours.
#pragma once

#if !defined(_WIN32)
#error "quelmorn/win32_windows.h is the Windows side"
#endif
#if defined(_WINDEF_) && !defined(NO_STRICT)
#error "<windows.h> was included with STRICT handles before quelmorn's headers"
#endif
#ifndef NO_STRICT
#define NO_STRICT 1
#endif
#ifndef NOMINMAX
#define NOMINMAX 1
#endif

#include <windows.h>
#include <ntddpar.h>

namespace qm::win32 {

// The port time-outs, laid out as the system's COMMTIMEOUTS. A type of its
// own, so that a call with one finds only the routed GetCommTimeouts.
struct COMMTIMEOUTS {
    DWORD ReadIntervalTimeout;
    DWORD ReadTotalTimeoutMultiplier;
    DWORD ReadTotalTimeoutConstant;
    DWORD WriteTotalTimeoutMultiplier;
    DWORD WriteTotalTimeoutConstant;
};

// The device file: a name registered with qm::platform::RegisterDevice opens
// that device (test programs only: nothing the DLL exports registers one);
// every other name, and every other handle, goes to the system.
HANDLE CreateFileA(const char* name, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security,
                   DWORD disposition, DWORD flags, HANDLE templateFile);
BOOL ReadFile(HANDLE h, void* buffer, DWORD toRead, DWORD* read, OVERLAPPED* overlapped);
BOOL WriteFile(HANDLE h, const void* buffer, DWORD toWrite, DWORD* written, OVERLAPPED* overlapped);
BOOL CloseHandle(HANDLE h);
BOOL GetCommTimeouts(HANDLE h, COMMTIMEOUTS* timeouts);
BOOL SetCommTimeouts(HANDLE h, COMMTIMEOUTS* timeouts);
BOOL DeviceIoControl(HANDLE h, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize,
                     DWORD* returned, OVERLAPPED* overlapped);

// The spooler's printers, or the list of qm::platform::SetPrinterSource.
BOOL EnumPrintersA(DWORD flags, char* name, DWORD level, BYTE* buffer, DWORD bufferSize,
                   DWORD* needed, DWORD* returned);

// To the handler of qm::platform::SetMessageBoxHandler when one is set.
int MessageBoxA(HWND owner, const char* text, const char* caption, UINT type);

// Through the replaceable clock (qm::platform::SetClock).
void Sleep(DWORD milliseconds);
DWORD GetTickCount();

// The connection's private directory while it exists, else the directory of
// qm::platform::SetTempDirectory, else the system's.
DWORD GetTempPathA(DWORD bufferLength, char* buffer);

}  // namespace qm::win32

namespace qm {
using namespace win32;
}  // namespace qm
