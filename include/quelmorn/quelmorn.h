/* libquelmorn: the port library of the quelmorn scanner driver.
 *
 * A host (the data source) opens one connection to the scanner with OpenPort,
 * sends "@PJL SCAN" commands with SendCommand, receives progress and results as
 * messages posted to its windows, and collects each scanned page as a 1-bit BMP
 * file whose path comes in a global-memory block (WaitForBmp, or message
 * QM_MSG_PREVIEW_DONE for a preview page). The host owns and frees every block it
 * receives (GlobalFree).
 *
 * C and C++. The Win32 types come from <windows.h> on Windows and from
 * quelmorn/win32_types.h elsewhere; there a host creates its events and
 * windows with the calls of quelmorn/host.h (C) or quelmorn/platform.h (C++). */
#ifndef QUELMORN_QUELMORN_H
#define QUELMORN_QUELMORN_H

#if defined(_WIN32)
#include <windows.h>
#else
#include "quelmorn/win32_types.h"
#endif

/* The six functions' linkage: C names, visible outside the library. A build
 * may define QM_LIBRARY_API itself (a Windows DLL's export attribute). */
#ifndef QM_LIBRARY_API
#if defined(_WIN32)
#define QM_LIBRARY_API
#else
#define QM_LIBRARY_API __attribute__((visibility("default")))
#endif
#endif
#ifdef __cplusplus
#define QM_EXPORT extern "C" QM_LIBRARY_API
#else
#define QM_EXPORT QM_LIBRARY_API
#endif

/* The caller's result record of SendCommand: 340 bytes whose layout depends on
 * the command (see README). */
typedef struct CommandResult {
    unsigned char bytes[340];
} CommandResult;
#if defined(__cplusplus)
static_assert(sizeof(CommandResult) == 340, "CommandResult is 340 bytes");
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(sizeof(CommandResult) == 340, "CommandResult is 340 bytes");
#endif

/* Command codes of SendCommand (only the low 16 bits of nCode count). */
typedef enum QmCommand {
    QM_CMD_VERSION = 0x0001,
    QM_CMD_START = 0x2180,
    QM_CMD_TREATERROR = 0x2181,
    QM_CMD_FILESTART = 0x2182,
    QM_CMD_CANCEL = 0x2185,
    QM_CMD_DEL = 0x2186,
    QM_CMD_BOXINFO = 0x21C1,
    QM_CMD_FILEINFO = 0x21C2,
    QM_CMD_PAGESTART = 0x21C4,
    QM_CMD_GETNAME = 0x21C8,
    QM_CMD_ALLBOXINFO = 0x21C9
} QmCommand;

/* SendCommand results. */
typedef enum QmStatus {
    QM_OK = 0,
    QM_ERR_WRITE = 1,      /* device not ready or the write failed (WM_CLOSE posted) */
    QM_ERR_BUSY = 2,       /* the printer on LPT1: is busy (WM_CLOSE posted) */
    QM_ERR_NO_REPLY = 3    /* no reply within about 10 s */
} QmStatus;

/* OpenPort results. */
typedef enum QmOpenStatus {
    QM_OPEN_OK = 0,
    QM_OPEN_NOT_READY = 1,     /* the device did not answer the device-ID query */
    QM_OPEN_NO_DEVICE = 2,     /* the device file did not open */
    QM_OPEN_TIMEOUTS = 6       /* the port time-outs could not be read or set */
} QmOpenStatus;

/* The word a command leaves at offset 0 of CommandResult when no reply came
 * (FILESTART, PAGESTART, VERSION). */
#define QM_NO_REPLY_MARK 20

/* Messages posted to the host's windows (wParam, lParam as noted). */
typedef enum QmMessage {
    QM_MSG_SCAN_STATUS = WM_USER + 11,   /* main window; lParam: 4-byte block (status, detail) */
    QM_MSG_NOTICE = WM_USER + 12,        /* main window; lParam: notice word */
    QM_MSG_FIRST_PAGE = WM_USER + 13,    /* main window; first page of a transfer complete */
    QM_MSG_FILE_INFO = WM_USER + 21,     /* main window; lParam: 32-byte block */
    QM_MSG_PREVIEW_DONE = WM_USER + 24,  /* main window; lParam: path block or 0 */
    QM_MSG_PROGRESS = WM_USER + 26,      /* progress window; wParam 1: page data size, 0: packet no. */
    QM_MSG_TIMEOUT = WM_USER + 27,       /* progress window; the data watchdog ran out */
    QM_MSG_PACKET_LOST = WM_USER + 29    /* progress window; lParam: the packet number that arrived */
} QmMessage;

QM_EXPORT int OpenPort(HWND hWnd, HANDLE hBmpEvent, HANDLE hNextEvent, int nMode);
QM_EXPORT void ClosePort(void);
QM_EXPORT void Reset(void);
QM_EXPORT void SetDSWnd(HWND hDSWnd);
QM_EXPORT int SendCommand(int nCode, int nArg1, int nArg2, int nArg3, int nArg4, int nArg5,
                          CommandResult* pResult);
QM_EXPORT DWORD WaitForBmp(HGLOBAL* phBmpPath);

#endif /* QUELMORN_QUELMORN_H */
