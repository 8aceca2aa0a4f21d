// quelmorn platform layer: the system services the port library was written
// against (kernel objects, windows as message queues, movable global memory,
// temporary files, the device file, the printer list, message boxes, string
// tables, debug trace and clocks), provided on POSIX under the names the
// library uses.
//
// The port library, its hosts, the emulated device and the tests all link this
// one shared library, so that handles made by one are understood by the others
// (as the system libraries are shared on the original platform).
//
// Two kinds of declarations live here:
//  - the system calls themselves, with C linkage and their usual names;
//  - host-side extensions in namespace qm::platform: creating and reading
//    message windows, the device registry, the printer source, the message box
//    handler, the string-table registry, the debug trace sink, the trace
//    directory and a replaceable clock.
#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#if defined(_WIN32)
// On Windows the platform layer is a static part of each program and of the
// DLL; the system serves the Win32 names.
#define QM_PLATFORM_API
#include "quelmorn/win32_windows.h"
#else
// A program that builds the platform into itself with hidden visibility
// (the SANE backend) defines QM_PLATFORM_API as empty.
#ifndef QM_PLATFORM_API
#define QM_PLATFORM_API __attribute__((visibility("default")))
#endif

// ---------------------------------------------------------------------------
// Basic types
// ---------------------------------------------------------------------------
using DWORD = std::uint32_t;
using WORD = std::uint16_t;
using BYTE = std::uint8_t;
using BOOL = int;
using UINT = unsigned int;
using HANDLE = void*;
using HWND = HANDLE;
using HGLOBAL = HANDLE;
using HINSTANCE = HANDLE;
using HMODULE = HINSTANCE;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;

inline constexpr DWORD MAX_PATH = 260;
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~std::uintptr_t{0});

// Waits
inline constexpr DWORD INFINITE = 0xFFFFFFFFu;
inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_TIMEOUT = 0x102;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;

// Window messages
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_TIMER = 0x0113;
inline constexpr UINT WM_USER = 0x0400;

// Global memory
inline constexpr UINT GMEM_MOVEABLE = 0x0002;
inline constexpr UINT GMEM_ZEROINIT = 0x0040;
inline constexpr UINT GHND = GMEM_MOVEABLE | GMEM_ZEROINIT;

// Device file
inline constexpr DWORD GENERIC_READ = 0x80000000u;
inline constexpr DWORD GENERIC_WRITE = 0x40000000u;
inline constexpr DWORD FILE_SHARE_READ = 0x1;
inline constexpr DWORD FILE_SHARE_WRITE = 0x2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr DWORD IOCTL_PAR_QUERY_DEVICE_ID = 0x0016000C;

// Printers
inline constexpr DWORD PRINTER_ENUM_LOCAL = 0x2;
inline constexpr DWORD PRINTER_STATUS_PAUSED = 0x1;
inline constexpr DWORD PRINTER_STATUS_ERROR = 0x2;

// Message boxes
inline constexpr UINT MB_OK = 0x0;
inline constexpr int IDOK = 1;

struct COMMTIMEOUTS {
    DWORD ReadIntervalTimeout;
    DWORD ReadTotalTimeoutMultiplier;
    DWORD ReadTotalTimeoutConstant;
    DWORD WriteTotalTimeoutMultiplier;
    DWORD WriteTotalTimeoutConstant;
};

// The level-2 printer record. Strings point into the caller's buffer.
struct PRINTER_INFO_2A {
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
};

// A lock that the owning thread may enter again (recursive), as the original.
struct CRITICAL_SECTION {
    void* impl;
};

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

extern "C" {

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
QM_PLATFORM_API DWORD GetTickCount(void);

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

}  // extern "C"

#endif  // _WIN32

namespace qm::platform {

// ---------------------------------------------------------------------------
// Debug trace: printf-style, to the sink (none by default; QUELMORN_DEBUG=1 in
// the environment sends it to standard error).
// ---------------------------------------------------------------------------
QM_PLATFORM_API void DebugTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
using DebugSink = std::function<void(const std::string& line)>;
QM_PLATFORM_API void SetDebugSink(DebugSink sink);  // empty restores the default

// ---------------------------------------------------------------------------
// Message windows for hosts: a window is a queue of posted messages.
// ---------------------------------------------------------------------------
QM_PLATFORM_API HWND CreateMessageWindow();
// Takes the oldest posted message; false when none arrives within the time-out
// (INFINITE waits for ever) or the window is unknown or destroyed.
QM_PLATFORM_API bool GetMessageTimeout(HWND hwnd, MSG* msg, DWORD milliseconds);

// ---------------------------------------------------------------------------
// Files: opened without following a link in the last path component, created
// owner-only. A path starting with "c:\" (any case) names a file in the trace
// directory.
// ---------------------------------------------------------------------------
enum class OpenMode {
    Read,            // existing file, reading ("rb")
    WriteTruncate,   // create or empty, writing ("wb")
    ReadWriteTruncate,  // create or empty, reading and writing ("wb+")
    Append,          // create if missing, writing at the end
};
QM_PLATFORM_API std::FILE* OpenStream(const char* path, OpenMode mode);
// Maps a "c:\name" path into the trace directory; other paths unchanged.
QM_PLATFORM_API std::string MapPath(const char* path);
QM_PLATFORM_API bool FileExists(const char* path);

// A small owning file object (the library's page and trace files).
class QM_PLATFORM_API File {
public:
    File() = default;
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    bool Open(const char* path, OpenMode mode);
    // Closes the file; false when it or an earlier write or flush failed.
    bool Close();
    bool IsOpen() const { return stream_ != nullptr; }
    bool Write(const void* data, std::size_t bytes);  // false on failure or when closed
    std::size_t Read(void* data, std::size_t bytes);
    std::int64_t Length();  // -1 when closed or unknown
    bool Flush();
    const std::string& Path() const { return path_; }  // as given to Open
    // errno of the first failed open, write, flush or close since Open; 0 if none.
    int Error() const { return error_; }

    // A trace file ("c:\\name") stops growing at this size: one last line
    // says so and later writes are dropped.
    static constexpr std::int64_t kTraceFileLimit = 16 * 1024 * 1024;

private:
    std::FILE* stream_ = nullptr;
    std::string path_;
    int error_ = 0;
    std::int64_t limit_ = -1;  // bytes a trace file may hold; -1 no limit
    std::atomic<std::int64_t> size_{0};
    std::atomic<bool> capped_{false};
};

// Tests: opening a file for writing, and File::Write, fail with the errno the
// hook returns for the file's path (0: no fault). An empty hook removes it.
using WriteFaultHook = std::function<int(const std::string& path)>;
QM_PLATFORM_API void SetWriteFaultHook(WriteFaultHook hook);

// The directory that "c:\" maps to. Default: $QUELMORN_TRACE_DIR if set, else a
// private per-user directory ($XDG_RUNTIME_DIR/quelmorn or /tmp/quelmorn-<uid>)
// created owner-only and refused if it is a link or someone else's.
// Returns "" when no safe directory can be had (trace files then fail to open).
QM_PLATFORM_API std::string TraceDirectory();
QM_PLATFORM_API void SetTraceDirectory(const std::string& dir);  // "" restores default
// Temporary directory: $TMPDIR or /tmp unless set here ("" restores default).
QM_PLATFORM_API void SetTempDirectory(const std::string& dir);
// A private directory for one connection's temporary files, made owner-only
// under the temporary directory as "quelmorn-<pid>-XXXXXX"; while it exists,
// GetTempPathA gives it. Making it first removes such directories of processes
// that are gone (their library files only; never through a link; only ours).
// False when it cannot be made (the temporary directory is then used as is).
QM_PLATFORM_API bool BeginPrivateTempDirectory();
// Removes the private directory when it is empty (delivered pages the host has
// not deleted keep it) and goes back to the temporary directory.
QM_PLATFORM_API void EndPrivateTempDirectory();
// The private directory, or "" when there is none.
QM_PLATFORM_API std::string PrivateTempDirectory();

// ---------------------------------------------------------------------------
// Device registry. CreateFileA resolves a device name first to a device
// registered here, then, for "\\.\DOLV1", to the character device named by the
// environment variable QUELMORN_DEVICE (for example /dev/usb/lp0).
// ---------------------------------------------------------------------------
class QM_PLATFORM_API Device {
public:
    virtual ~Device();
    // Returns what the device has ready, up to `size` bytes, without waiting
    // longer than the read time-outs allow. false reports a failed read.
    virtual bool Read(void* buffer, DWORD size, DWORD* got) = 0;
    virtual bool Write(const void* data, DWORD size, DWORD* written) = 0;
    // IEEE 1284 device ID; false or *got == 0 means no answer.
    virtual bool QueryDeviceId(void* buffer, DWORD size, DWORD* got) = 0;
    virtual bool GetTimeouts(COMMTIMEOUTS* timeouts);
    virtual bool SetTimeouts(const COMMTIMEOUTS& timeouts);
    // Called once when the last handle to the device is closed.
    virtual void Close();

protected:
    COMMTIMEOUTS timeouts_{};
};
// Returns the opened device, or null to make the open fail.
using DeviceFactory = std::function<std::shared_ptr<Device>()>;
QM_PLATFORM_API void RegisterDevice(const std::string& name, DeviceFactory factory);
QM_PLATFORM_API void UnregisterDevice(const std::string& name);
// The Linux character device at `path` (for example /dev/usb/lp0), opened for
// reading and writing; null when it cannot be opened or is no character device.
// A host registers it as "\\.\DOLV1" to scan from it.
QM_PLATFORM_API std::shared_ptr<Device> OpenCharacterDevice(const std::string& path);
inline constexpr const char* kDeviceEnvironment = "QUELMORN_DEVICE";
// The paths that match a shell pattern such as "/dev/usb/lp*", sorted; empty
// when none does or the pattern cannot be read.
QM_PLATFORM_API std::vector<std::string> MatchingPaths(const std::string& pattern);

// ---------------------------------------------------------------------------
// Printer source for EnumPrintersA. A source returning nullopt makes the
// enumeration fail. Default: the printer sharing the scanner's port, from CUPS
// (libcups is loaded when first asked): the queue named by QUELMORN_PRINTER,
// else the one given to SetPrinterQueue, else the queue whose usb:// URI names
// the maker, model and serial number of the device's IEEE 1284 ID; it is
// listed on port "LPT1:" (paused when stopped, with its queued and held jobs).
// No server, no such queue, an error or no answer within 1 s: no printers
// (a debug trace line says why).
// ---------------------------------------------------------------------------
struct PrinterEntry {
    std::string name;
    std::string port;
    DWORD status = 0;
    DWORD jobs = 0;
};
using PrinterSource = std::function<std::optional<std::vector<PrinterEntry>>()>;
QM_PLATFORM_API void SetPrinterSource(PrinterSource source);  // empty restores default
// The CUPS queue of the printer on the scanner's port ("" restores the search
// by device ID); QUELMORN_PRINTER in the environment overrides it.
QM_PLATFORM_API void SetPrinterQueue(const std::string& name);
inline constexpr const char* kPrinterEnvironment = "QUELMORN_PRINTER";

// ---------------------------------------------------------------------------
// Message boxes: routed to the host's handler; by default one line on standard
// error and IDOK, never a blocking prompt.
// ---------------------------------------------------------------------------
using MessageBoxHandler =
    std::function<int(HWND owner, const std::string& text, const std::string& caption, UINT type)>;
QM_PLATFORM_API void SetMessageBoxHandler(MessageBoxHandler handler);  // empty restores default

// ---------------------------------------------------------------------------
// Modules and their string tables (for GetModuleHandleA and LoadStringA).
// ---------------------------------------------------------------------------
// A module's strings carry two languages, as a Windows resource may: the
// neutral (English) texts, and Japanese texts that LoadStringA gives instead
// to a Japanese user (for the ids they cover).
QM_PLATFORM_API HMODULE RegisterModule(const std::string& name,
                                       std::map<UINT, std::string> strings,
                                       std::map<UINT, std::string> japaneseStrings = {});
// The user's locale for LoadStringA: by default the first of LC_ALL,
// LC_MESSAGES and LANG that is set and not empty; a locale starting with
// "ja" is Japanese. A locale given here takes its place ("" restores that).
QM_PLATFORM_API void SetUserLocale(const std::string& locale);

// ---------------------------------------------------------------------------
// Clocks. TickCount is milliseconds, Now the calendar time in whole seconds.
// Sleep, GetTickCount and CurrentTime go through the installed clock, so tests
// can run long time-outs fast.
// ---------------------------------------------------------------------------
class QM_PLATFORM_API Clock {
public:
    virtual ~Clock();
    virtual DWORD TickCount() = 0;
    virtual std::int64_t Now() = 0;
    virtual void Sleep(DWORD milliseconds) = 0;
};
QM_PLATFORM_API void SetClock(std::shared_ptr<Clock> clock);  // null restores the system clock
QM_PLATFORM_API std::int64_t CurrentTime();

}  // namespace qm::platform
