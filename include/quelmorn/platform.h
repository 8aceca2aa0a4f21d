// quelmorn platform layer: the host and test side.
//
// The port library, its hosts, the emulated device and the tests all link one
// shared library, libquelmorn_platform.so, so that handles made by one are
// understood by the others (as the system libraries are shared on Windows).
// What the library itself uses is in quelmorn/system.h (included here): the
// Win32 names and a few services. This header adds, in namespace
// qm::platform, what hosts and tests need besides: message windows to read,
// the device registry, the printer source, the message-box handler, the
// string-table locale, the debug trace sink, the trace and temporary
// directories and a replaceable clock. A C host has quelmorn/host.h instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quelmorn/system.h"

namespace qm::platform {

// ---------------------------------------------------------------------------
// Where DebugTrace lines go (none by default; QUELMORN_DEBUG=1 in the
// environment sends them to standard error).
// ---------------------------------------------------------------------------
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
// Files and directories (File and OpenStream are in system.h).
// ---------------------------------------------------------------------------
// Maps a "c:\name" path into the trace directory; other paths unchanged.
QM_PLATFORM_API std::string MapPath(const char* path);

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
constexpr char kDeviceEnvironment[] = "QUELMORN_DEVICE";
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
constexpr char kPrinterEnvironment[] = "QUELMORN_PRINTER";

// ---------------------------------------------------------------------------
// Message boxes: routed to the host's handler; by default one line on standard
// error and IDOK, never a blocking prompt.
// ---------------------------------------------------------------------------
using MessageBoxHandler =
    std::function<int(HWND owner, const std::string& text, const std::string& caption, UINT type)>;
QM_PLATFORM_API void SetMessageBoxHandler(MessageBoxHandler handler);  // empty restores default

// The library's reports as values (LibraryReport, system.h), on the thread
// that made them. An empty handler drops them again.
using ReportHandler = std::function<void(const LibraryReport& report)>;
QM_PLATFORM_API void SetReportHandler(ReportHandler handler);

// ---------------------------------------------------------------------------
// String tables (RegisterModule is in system.h).
// ---------------------------------------------------------------------------
// The user's locale for LoadStringA: by default the first of LC_ALL,
// LC_MESSAGES and LANG that is set and not empty; a locale starting with
// "ja" is Japanese. A locale given here takes its place ("" restores that).
QM_PLATFORM_API void SetUserLocale(const std::string& locale);

// ---------------------------------------------------------------------------
// Clocks. TickCount is milliseconds, Now the calendar time in whole seconds.
// Sleep, GetTickCount and CurrentTime (system.h) go through the installed
// clock, so tests can run long time-outs fast.
// ---------------------------------------------------------------------------
class QM_PLATFORM_API Clock {
public:
    virtual ~Clock();
    virtual DWORD TickCount() = 0;
    virtual std::int64_t Now() = 0;
    virtual void Sleep(DWORD milliseconds) = 0;
};
QM_PLATFORM_API void SetClock(std::shared_ptr<Clock> clock);  // null restores the system clock

}  // namespace qm::platform
