// The qm_ calls of quelmorn/host.h: a C host's way to the Win32 calls it needs
// to drive the library, which are otherwise C++ names in qm::win32.
#include "quelmorn/host.h"

#include "quelmorn/platform.h"

extern "C" {

QM_PLATFORM_API HANDLE qm_CreateEvent(BOOL manualReset, BOOL initialState) {
    return qm::win32::CreateEventA(nullptr, manualReset, initialState, nullptr);
}

QM_PLATFORM_API BOOL qm_SetEvent(HANDLE event) { return qm::win32::SetEvent(event); }

QM_PLATFORM_API BOOL qm_ResetEvent(HANDLE event) { return qm::win32::ResetEvent(event); }

QM_PLATFORM_API DWORD qm_WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    return qm::win32::WaitForSingleObject(handle, milliseconds);
}

QM_PLATFORM_API BOOL qm_CloseHandle(HANDLE handle) { return qm::win32::CloseHandle(handle); }

QM_PLATFORM_API HWND qm_CreateMessageWindow(void) { return qm::platform::CreateMessageWindow(); }

QM_PLATFORM_API BOOL qm_GetMessage(HWND window, MSG* message, DWORD milliseconds) {
    return qm::platform::GetMessageTimeout(window, message, milliseconds) ? TRUE : FALSE;
}

QM_PLATFORM_API BOOL qm_DestroyWindow(HWND window) { return qm::win32::DestroyWindow(window); }

QM_PLATFORM_API void* qm_GlobalLock(HGLOBAL block) { return qm::win32::GlobalLock(block); }

QM_PLATFORM_API BOOL qm_GlobalUnlock(HGLOBAL block) { return qm::win32::GlobalUnlock(block); }

QM_PLATFORM_API SIZE_T qm_GlobalSize(HGLOBAL block) { return qm::win32::GlobalSize(block); }

QM_PLATFORM_API HGLOBAL qm_GlobalFree(HGLOBAL block) { return qm::win32::GlobalFree(block); }

}  // extern "C"
