// quelmorn platform layer, POSIX side: the Win32 calls the library was
// written against, provided by libquelmorn_platform.so.
//
// They live in namespace qm::win32 and so carry C++ (mangled) symbols: no
// other library's or the host's global Sleep, ReadFile or CreateFileA can take
// their place, and they take no one else's. Code in namespace qm calls them
// unqualified, as it would call <windows.h> on Windows; other code names them
// qm::win32::X or uses the namespace. A C host has the few calls it needs in
// quelmorn/host.h.
#pragma once

#include <cstddef>

#include "quelmorn/platform_api.h"
#include "quelmorn/win32_types.h"

namespace qm::win32 {

// Handles, events, locks, time
QM_PLATFORM_API BOOL CloseHandle(HANDLE h);
QM_PLATFORM_API HANDLE CreateEventA(void* security, BOOL bManualReset, BOOL bInitialState,
                                    const char* name);
QM_PLATFORM_API BOOL SetEvent(HANDLE h);
QM_PLATFORM_API BOOL ResetEvent(HANDLE h);
// WAIT_OBJECT_0, WAIT_TIMEOUT, or WAIT_FAILED for a null or unknown handle.
QM_PLATFORM_API DWORD WaitForSingleObject(HANDLE h, DWORD milliseconds);
QM_PLATFORM_API void InitializeCriticalSection(CRITICAL_SECTION* cs);
QM_PLATFORM_API void DeleteCriticalSection(CRITICAL_SECTION* cs);
QM_PLATFORM_API void EnterCriticalSection(CRITICAL_SECTION* cs);
QM_PLATFORM_API void LeaveCriticalSection(CRITICAL_SECTION* cs);
// Both go through the replaceable clock (qm::platform::SetClock).
QM_PLATFORM_API void Sleep(DWORD milliseconds);
QM_PLATFORM_API DWORD GetTickCount();

// Windows as message queues
QM_PLATFORM_API BOOL PostMessageA(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
QM_PLATFORM_API BOOL IsWindow(HWND hwnd);
QM_PLATFORM_API BOOL DestroyWindow(HWND hwnd);

// Movable global memory
QM_PLATFORM_API HGLOBAL GlobalAlloc(UINT flags, std::size_t bytes);
QM_PLATFORM_API void* GlobalLock(HGLOBAL h);
QM_PLATFORM_API BOOL GlobalUnlock(HGLOBAL h);
QM_PLATFORM_API HGLOBAL GlobalFree(HGLOBAL h);  // null on success, h on failure
QM_PLATFORM_API std::size_t GlobalSize(HGLOBAL h);

// Temporary files. GetTempPathA gives the directory with a trailing '/'.
// GetTempFileNameA (unique 0) makes "<path><first 3 chars of prefix><4 hex>.tmp",
// created exclusively with owner-only permissions; returns 0 on failure.
QM_PLATFORM_API DWORD GetTempPathA(DWORD bufferLength, char* buffer);
QM_PLATFORM_API UINT GetTempFileNameA(const char* path, const char* prefix, UINT unique,
                                      char* tempFileName);
QM_PLATFORM_API BOOL DeleteFileA(const char* path);
// Replaces newPath if it exists (POSIX rename semantics).
QM_PLATFORM_API BOOL MoveFileA(const char* existingPath, const char* newPath);

// The device file
QM_PLATFORM_API HANDLE CreateFileA(const char* name, DWORD access, DWORD share, void* security,
                                   DWORD disposition, DWORD flags, HANDLE templateFile);
QM_PLATFORM_API BOOL ReadFile(HANDLE h, void* buffer, DWORD toRead, DWORD* read, void* overlapped);
QM_PLATFORM_API BOOL WriteFile(HANDLE h, const void* buffer, DWORD toWrite, DWORD* written,
                               void* overlapped);
QM_PLATFORM_API BOOL GetCommTimeouts(HANDLE h, COMMTIMEOUTS* timeouts);
QM_PLATFORM_API BOOL SetCommTimeouts(HANDLE h, COMMTIMEOUTS* timeouts);
QM_PLATFORM_API BOOL DeviceIoControl(HANDLE h, DWORD code, void* in, DWORD inSize, void* out,
                                     DWORD outSize, DWORD* returned, void* overlapped);

// Printers
QM_PLATFORM_API BOOL EnumPrintersA(DWORD flags, char* name, DWORD level, BYTE* buffer,
                                   DWORD bufferSize, DWORD* needed, DWORD* returned);

// User interface: message boxes, string tables, modules, debug trace
QM_PLATFORM_API int MessageBoxA(HWND owner, const char* text, const char* caption, UINT type);
QM_PLATFORM_API HMODULE GetModuleHandleA(const char* moduleName);
// Copies string `id` of `module` (UTF-8) into buffer, cut to bufferMax - 1 bytes
// and zero-terminated; returns its length, 0 when there is no such string.
QM_PLATFORM_API int LoadStringA(HINSTANCE module, UINT id, char* buffer, int bufferMax);
QM_PLATFORM_API void OutputDebugStringA(const char* text);

}  // namespace qm::win32

// The library's own code (namespace qm and below) sees the calls unqualified.
namespace qm {
using namespace win32;
}  // namespace qm
