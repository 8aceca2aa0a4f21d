/* quelmorn platform layer, POSIX side: the Win32 basic types, records and
 * constants the library and its hosts use, spelt as <windows.h> spells them,
 * so that code using them reads the same on both systems. C and C++.
 *
 * The constants are macros, as there: a header object would give every
 * program that includes this file a symbol of its own. On Windows
 * <windows.h> takes the place of this file. */
#ifndef QUELMORN_WIN32_TYPES_H
#define QUELMORN_WIN32_TYPES_H

#if defined(_WIN32)
#error "quelmorn/win32_types.h is the POSIX side; on Windows include <windows.h>"
#endif

#include <stddef.h>
#include <stdint.h>

/* ------------------------------------------------------------------------
 * Basic types. DWORD is 32 bits as on Windows; the pointer-sized message
 * parameters follow the pointer size.
 * ------------------------------------------------------------------------ */
typedef uint32_t DWORD;
typedef uint16_t WORD;
typedef uint8_t BYTE;
typedef int BOOL;
typedef unsigned int UINT;
typedef size_t SIZE_T;
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR;
typedef void* HANDLE;
typedef HANDLE HWND;
typedef HANDLE HGLOBAL;
typedef HANDLE HINSTANCE;
typedef HINSTANCE HMODULE;
typedef ULONG_PTR WPARAM;
typedef LONG_PTR LPARAM;

#define FALSE 0
#define TRUE 1

#define MAX_PATH 260
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)

/* Waits */
#define INFINITE ((DWORD)0xFFFFFFFF)
#define WAIT_OBJECT_0 ((DWORD)0x00000000)
#define WAIT_TIMEOUT ((DWORD)0x00000102)
#define WAIT_FAILED ((DWORD)0xFFFFFFFF)

/* Window messages */
#define WM_CLOSE 0x0010
#define WM_QUIT 0x0012
#define WM_TIMER 0x0113
#define WM_USER 0x0400

/* Global memory */
#define GMEM_MOVEABLE 0x0002
#define GMEM_ZEROINIT 0x0040
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)

/* Device file */
#define GENERIC_READ ((DWORD)0x80000000)
#define GENERIC_WRITE ((DWORD)0x40000000)
#define FILE_SHARE_READ ((DWORD)0x00000001)
#define FILE_SHARE_WRITE ((DWORD)0x00000002)
#define OPEN_EXISTING ((DWORD)3)
#define FILE_ATTRIBUTE_NORMAL ((DWORD)0x00000080)
#define IOCTL_PAR_QUERY_DEVICE_ID ((DWORD)0x0016000C)

/* Printers */
#define PRINTER_ENUM_LOCAL ((DWORD)0x00000002)
#define PRINTER_STATUS_PAUSED ((DWORD)0x00000001)
#define PRINTER_STATUS_ERROR ((DWORD)0x00000002)

/* Message boxes */
#define MB_OK 0x00000000
#define IDOK 1

/* ------------------------------------------------------------------------
 * Records
 * ------------------------------------------------------------------------ */
typedef struct COMMTIMEOUTS {
    DWORD ReadIntervalTimeout;
    DWORD ReadTotalTimeoutMultiplier;
    DWORD ReadTotalTimeoutConstant;
    DWORD WriteTotalTimeoutMultiplier;
    DWORD WriteTotalTimeoutConstant;
} COMMTIMEOUTS;

/* The level-2 printer record. Strings point into the caller's buffer. */
typedef struct PRINTER_INFO_2A {
    char* pServerName;
    char* pPrinterName;
    char* pShareName;
    char* pPortName;
    char* pDriverName;
    char* pComment;
    char* pLocation;
    void* pDevMode;
    char* pSepFile;
    char* pPrintProcessor;
    char* pDatatype;
    char* pParameters;
    void* pSecurityDescriptor;
    DWORD Attributes;
    DWORD Priority;
    DWORD DefaultPriority;
    DWORD StartTime;
    DWORD UntilTime;
    DWORD Status;
    DWORD cJobs;
    DWORD AveragePPM;
} PRINTER_INFO_2A;

/* A lock that the owning thread may enter again (recursive). */
typedef struct CRITICAL_SECTION {
    void* impl;
} CRITICAL_SECTION;

/* A message taken from a window's queue. */
typedef struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
} MSG;

#endif /* QUELMORN_WIN32_TYPES_H */
