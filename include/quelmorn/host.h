/* quelmorn platform layer: the calls a C host needs to drive the library's six
 * functions on POSIX, exported from libquelmorn_platform.so under qm_ names.
 *
 *   HANDLE bmpReady = qm_CreateEvent(TRUE, FALSE);    manual reset
 *   HANDLE nextPage = qm_CreateEvent(FALSE, FALSE);   auto reset
 *   HWND main = qm_CreateMessageWindow();
 *   OpenPort(main, bmpReady, nextPage, 1) ...
 *
 * They are the Win32 calls of the same names (CreateEventA without security
 * and name), and work on the same handles as the library. On Windows a host
 * uses <windows.h> instead. C and C++. */
#ifndef QUELMORN_HOST_H
#define QUELMORN_HOST_H

#include "quelmorn/platform_api.h"
#include "quelmorn/win32_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Events. qm_WaitForSingleObject gives WAIT_OBJECT_0, WAIT_TIMEOUT, or
 * WAIT_FAILED for a null or unknown handle; INFINITE waits for ever. */
QM_PLATFORM_API HANDLE qm_CreateEvent(BOOL manualReset, BOOL initialState);
QM_PLATFORM_API BOOL qm_SetEvent(HANDLE event);
QM_PLATFORM_API BOOL qm_ResetEvent(HANDLE event);
QM_PLATFORM_API DWORD qm_WaitForSingleObject(HANDLE handle, DWORD milliseconds);
QM_PLATFORM_API BOOL qm_CloseHandle(HANDLE handle);

/* Message windows: a window is a queue of posted messages. qm_GetMessage takes
 * the oldest one; FALSE when none arrives within the time-out (INFINITE waits
 * for ever) or the window is unknown or destroyed. */
QM_PLATFORM_API HWND qm_CreateMessageWindow(void);
QM_PLATFORM_API BOOL qm_GetMessage(HWND window, MSG* message, DWORD milliseconds);
QM_PLATFORM_API BOOL qm_DestroyWindow(HWND window);

/* Global memory blocks the library hands over (a BMP's path, message blocks):
 * the host owns them. qm_GlobalFree gives NULL on success. */
QM_PLATFORM_API void* qm_GlobalLock(HGLOBAL block);
QM_PLATFORM_API BOOL qm_GlobalUnlock(HGLOBAL block);
QM_PLATFORM_API SIZE_T qm_GlobalSize(HGLOBAL block);
QM_PLATFORM_API HGLOBAL qm_GlobalFree(HGLOBAL block);

#ifdef __cplusplus
}
#endif

#endif /* QUELMORN_HOST_H */
