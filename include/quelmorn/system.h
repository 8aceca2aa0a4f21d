// What the port library needs from the system, in one place.
//
// The library's code includes this header (and quelmorn.h) and nothing else of
// the platform. It gets the Win32 names of the system it is built for:
// <windows.h> on Windows, the platform layer's own (win32_types.h, win32.h) on
// POSIX. Beside them it uses a few services of its own, declared below in
// namespace qm::platform; each side of the platform layer provides them
// (src/platform/ on POSIX, a folder of its own under src/platform/ on
// Windows).
//
// Hosts and tests reach the rest of the platform layer (message windows,
// the device registry, the clock, ...) through quelmorn/platform.h.
#pragma once

#if defined(_WIN32)
#include "quelmorn/win32_windows.h"
#include "quelmorn/platform_api.h"
#else
#include "quelmorn/win32.h"
#endif

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

namespace qm::platform {

// ---------------------------------------------------------------------------
// Debug trace: printf-style, to the sink (none by default; QUELMORN_DEBUG=1 in
// the environment sends it to standard error).
// ---------------------------------------------------------------------------
QM_PLATFORM_API void DebugTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));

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

// ---------------------------------------------------------------------------
// The connection's private directory for temporary files, made owner-only
// under the temporary directory as "quelmorn-<pid>-XXXXXX"; while it exists,
// GetTempPathA gives it. Making it first removes such directories of processes
// that are gone (their library files only; never through a link; only ours).
// False when it cannot be made (the temporary directory is then used as is).
// ---------------------------------------------------------------------------
QM_PLATFORM_API bool BeginPrivateTempDirectory();
// Removes the private directory when it is empty (delivered pages the host has
// not deleted keep it) and goes back to the temporary directory.
QM_PLATFORM_API void EndPrivateTempDirectory();
// The private directory, or "" when there is none.
QM_PLATFORM_API std::string PrivateTempDirectory();

// ---------------------------------------------------------------------------
// Modules and their string tables (for GetModuleHandleA and LoadStringA).
// A module's strings carry two languages, as a Windows resource may: the
// neutral (English) texts, and Japanese texts that LoadStringA gives instead
// to a Japanese user (for the ids they cover).
// ---------------------------------------------------------------------------
QM_PLATFORM_API HMODULE RegisterModule(const std::string& name,
                                       std::map<UINT, std::string> strings,
                                       std::map<UINT, std::string> japaneseStrings = {});

// ---------------------------------------------------------------------------
// Reports of the library to its host as values, beside the message boxes and
// window messages it shows (which stay as they are): a page it could not
// decode, a local file it could not make, write or read, and the record of
// each page it decoded. The host's handler (SetReportHandler, platform.h)
// gets them on the thread that made them; without one they go nowhere.
// ---------------------------------------------------------------------------
struct LibraryReport {
    enum class Kind { kUndecodedPage, kFileFailed, kPageRecord };
    Kind kind = Kind::kPageRecord;
    std::string path;     // kFileFailed: the file (or the directory a file was to be made in)
    int error = 0;        // kFileFailed: the system's error number, 0 when `reason` says why
    std::string reason;   // kFileFailed: the reason when there is no error number
    int width = 0;        // kPageRecord: pixels per line, as the device announced the page
    int height = 0;       // kPageRecord: lines, as the device announced the page
    int rows = -1;        // kPageRecord: whole lines decoded (-1: not known)
    int resolution = -1;  // kPageRecord: 0..3 = 200, 300, 400, 600 dpi
    int outcome = 0;      // kPageRecord: how its decode ended (qm::decoder::Outcome, quelmorn/decoder.h)
};
QM_PLATFORM_API void Report(const LibraryReport& report);

// ---------------------------------------------------------------------------
// The calendar time in whole seconds, through the replaceable clock.
// ---------------------------------------------------------------------------
QM_PLATFORM_API std::int64_t CurrentTime();

}  // namespace qm::platform
