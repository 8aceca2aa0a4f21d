/*
 * Puts the library's platform hooks into a state where a fuzz target meets no real waits or
 * dialogs, and checks that no input leaves files behind. InitEnvironment has to run first, since
 * it fills the shared g_root and g_temp that the temporary-file functions read. A failed check
 * ends in Finding, which prints its message and aborts. A normal exit deletes the scratch tree
 * through std::atexit, while an abort skips that handler and leaves the tree on disk.
 */
#include "fuzz_env.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "exports/connection.h"
#include "quelmorn/platform.h"
#include "resources/resources.h"

namespace fs = std::filesystem;

namespace qm::fuzz {

namespace {

// Virtual time: Sleep advances it without waiting, so waits that the library
// bounds by a count of sleeps cost nothing.
class InstantClock : public platform::Clock {
public:
    // Keeps the low 32 bits, so the tick count wraps to 0 when virtual_ reaches 4294967296. The
    // starting value of 1000000000 ms reads as 1000000 seconds in Now.
    DWORD TickCount() override { return static_cast<DWORD>(virtual_.load()); }
    std::int64_t Now() override { return static_cast<std::int64_t>(virtual_.load() / 1000); }
    void Sleep(DWORD milliseconds) override { virtual_ += milliseconds; }

private:
    std::atomic<std::uint64_t> virtual_{1'000'000'000};
};

std::string g_root;
std::string g_temp;

void RemoveRoot() {
    std::error_code ignored;
    if (!g_root.empty()) fs::remove_all(g_root, ignored);
}

}  // namespace

void InitEnvironment() {
    if (!g_root.empty()) return;
    std::string pattern = (fs::temp_directory_path() / "qm-fuzz-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs a writable, zero-terminated
    // copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) Finding("no scratch directory");
    // A non-empty g_root marks the setup as begun, which is what makes later calls return at once.
    g_root = buffer.data();
    g_temp = g_root + "/tmp";
    const std::string trace = g_root + "/trace";
    fs::create_directory(g_temp);
    fs::create_directory(trace);
    fs::permissions(trace, fs::perms::owner_all, fs::perm_options::replace);
    std::atexit(RemoveRoot);

    platform::SetTempDirectory(g_temp);
    platform::SetTraceDirectory(trace);
    platform::SetClock(std::make_shared<InstantClock>());
    platform::SetMessageBoxHandler([](HWND, const std::string&, const std::string&, UINT) { return IDOK; });
    // QUELMORN_DEBUG=1 keeps the library's debug trace on standard error.
    const char* debug = std::getenv("QUELMORN_DEBUG");
    if (debug == nullptr || std::string(debug) != "1") platform::SetDebugSink([](const std::string&) {});
    LibraryConnection().State().hInstance = RegisterResources();
}

const std::string& TempDir() { return g_temp; }

std::vector<std::string> TempFiles() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(g_temp)) names.push_back(entry.path().filename().string());
    return names;
}

void ExpectNoTempFiles(const char* where) {
    const std::vector<std::string> left = TempFiles();
    if (left.empty()) return;
    for (const std::string& name : left) {
        std::fprintf(stderr, "left behind %s: %s\n", where, name.c_str());
        std::error_code ignored;
        fs::remove(fs::path(g_temp) / name, ignored);
    }
    Finding("temporary files left behind");
}

void Finding(const char* what) {
    std::fprintf(stderr, "FINDING: %s\n", what);
    std::abort();
}

}  // namespace qm::fuzz
