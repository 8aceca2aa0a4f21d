/*
 * Builds the surroundings a test runs in and the device data it plays back. Sandbox points the
 * platform layer at fresh directories and captures its message boxes and trace lines, while
 * FakeDeviceScope registers a FakeDevice whose Write can queue replies that later Read calls hand
 * out chunk by chunk. A mutex in Sandbox and in FakeDevice guards the captured lists and the
 * queue, and ScaledClock keeps its time in atomics. Packet builds on Record, and Record on Words.
 * HostWindow's WaitFor and Drain take messages off the same queue and keep a copy of each in one
 * list.
 */
#include "support/test_support.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {
#if defined(_WIN32)
// True makes ScaledClock::Sleep raise a scaled wait below 1 ms to a whole millisecond; where it is
// false, the microsecond wait is used as computed.
constexpr bool kWholeMillisecondSleeps = true;
#else
constexpr bool kWholeMillisecondSleeps = false;
#endif
}  // namespace

namespace qm::test {

// create_directory returns false without an error when the directory already exists, and that case
// alone leads to another name. Any other failure aborts at once, as do 100 taken names in a row.
std::string MakeUniqueDirectory(const std::filesystem::path& parent, const std::string& prefix) {
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = prefix;
        // sizeof counts the terminating NUL, so the minus 1 keeps the index within 0 to 61 and the
        // NUL out of the name.
        for (int i = 0; i < 6; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
        const fs::path dir = parent / name;
        std::error_code error;
        // Made here, or already there (someone else's): try another name.
        if (fs::create_directory(dir, error)) {
            fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, error);
            return dir.string();
        }
        if (error) std::abort();
    }
    std::abort();
}

// Both handlers capture this, so the object must stay where it is while they are installed; the
// deleted copy operations in the class see to that.
Sandbox::Sandbox() {
    root_ = MakeUniqueDirectory(fs::temp_directory_path(), "qm-test-");
    temp_ = root_ + "/tmp";
    trace_ = root_ + "/trace";
    fs::create_directory(temp_);
    fs::create_directory(trace_);
    fs::permissions(trace_, fs::perms::owner_all, fs::perm_options::replace);
    platform::SetTempDirectory(temp_);
    platform::SetTraceDirectory(trace_);
    // The library's message texts as a Japanese user sees them, whatever the
    // machine's locale.
    platform::SetUserLocale("ja_JP.UTF-8");
    platform::SetMessageBoxHandler(
        [this](HWND owner, const std::string& text, const std::string& caption, UINT) {
            // The handler may run on another thread while a test reads Boxes(), hence the lock.
            // Answering IDOK straight away keeps the caller from waiting for a user.
            std::lock_guard lock(mutex_);
            boxes_.push_back({owner, text, caption});
            return IDOK;
        });
    platform::SetDebugSink([this](const std::string& line) {
        std::lock_guard lock(mutex_);
        traces_.push_back(line);
    });
}

// The handlers go first because they write to members that are about to be destroyed. remove_all
// takes an error code, so a directory that cannot be deleted stays behind instead of throwing out
// of a destructor.
Sandbox::~Sandbox() {
    platform::SetMessageBoxHandler({});
    platform::SetDebugSink({});
    platform::SetTempDirectory("");
    platform::SetTraceDirectory("");
    platform::SetUserLocale("");
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

// Looks one level deep, in the order the file system gives. A private directory whose own name
// matches is listed as well, so an empty prefix yields both "quelmorn-x" and "quelmorn-x/name".
std::vector<std::string> Sandbox::TempFiles(const std::string& prefix) const {
    // Also the files in the connections' private directories.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(temp_)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0) names.push_back(name);
        // is_directory() follows links, so the symlink test keeps the walk from leaving the
        // temporary directory.
        if (name.rfind("quelmorn-", 0) == 0 && entry.is_directory() && !entry.is_symlink()) {
            for (const auto& inner : fs::directory_iterator(entry.path())) {
                const std::string innerName = inner.path().filename().string();
                if (innerName.rfind(prefix, 0) == 0) names.push_back(name + "/" + innerName);
            }
        }
    }
    return names;
}

// A file that does not open gives an empty string, the same as an empty trace file.
std::string Sandbox::ReadTrace(const std::string& name) const {
    std::ifstream in(trace_ + "/" + name, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Returns a copy made under the lock, so the caller can walk it while the handler goes on
// appending.
std::vector<Sandbox::Box> Sandbox::Boxes() const {
    std::lock_guard lock(mutex_);
    return boxes_;
}

std::vector<std::string> Sandbox::Traces() const {
    std::lock_guard lock(mutex_);
    return traces_;
}

bool Sandbox::Traced(const std::string& line) const {
    std::lock_guard lock(mutex_);
    for (const auto& t : traces_) {
        if (t == line) return true;
    }
    return false;
}

void Sandbox::ClearTraces() {
    std::lock_guard lock(mutex_);
    traces_.clear();
}

// The cast keeps the low 32 bits, so the value wraps as a real tick counter does. From the start
// value of 1,000,000,000 that happens after 3,294,967,296 ms of virtual time.
DWORD ScaledClock::TickCount() { return static_cast<DWORD>(virtual_.load()); }

// Whole seconds, rounded down: the start value reads as 1,000,000.
std::int64_t ScaledClock::Now() { return static_cast<std::int64_t>(virtual_.load() / 1000); }

void ScaledClock::Sleep(DWORD milliseconds) {
    // 1000ull makes this 64-bit arithmetic, which even the largest DWORD does not overflow. At
    // scale 100, Sleep(50) waits 50,000 / 100 = 500 microseconds. The scale must not be zero.
    auto real = std::chrono::microseconds(1000ull * milliseconds / scale_);
    // Windows sleeps whole milliseconds: a shorter sleep would only yield,
    // and virtual time would run ahead of the other threads.
    if (kWholeMillisecondSleeps && milliseconds > 0 && real < std::chrono::milliseconds(1)) {
        real = std::chrono::milliseconds(1);
    }
    std::this_thread::sleep_for(real);
    // Advanced after the real wait, so other threads have had their turn before they see the time
    // move. Advance() changes virtual_ alone and does not count as slept.
    virtual_ += milliseconds;
    slept_ += milliseconds;
}

// Counts failing and empty reads too. An empty queue is a success with 0 bytes, and two chunks are
// not joined: 10 queued bytes read 4 at a time come as 4, 4 and 2, even when more is queued behind
// them.
bool FakeDevice::Read(void* buffer, DWORD size, DWORD* got) {
    ++reads;
    *got = 0;
    if (failRead) return false;
    std::lock_guard lock(mutex_);
    if (chunks_.empty()) return true;
    std::string& chunk = chunks_.front();
    const std::size_t n = std::min<std::size_t>(size, chunk.size());
    std::memcpy(buffer, chunk.data(), n);
    chunk.erase(0, n);
    if (chunk.empty()) chunks_.pop_front();
    *got = static_cast<DWORD>(n);
    return true;
}

// A failing write is neither recorded nor answered. Matching looks for the text anywhere in the
// job.
bool FakeDevice::Write(const void* data, DWORD size, DWORD* written) {
    *written = 0;
    if (failWrite) return false;
    std::string job(static_cast<const char*>(data), size);
    // The handler and the replies are copied out under the lock and used after it is released:
    // Feed takes the same non-recursive mutex, so calling it from inside the block would deadlock.
    std::function<void(const std::string&)> handler;
    std::vector<std::string> replies;
    {
        std::lock_guard lock(mutex_);
        writes_.push_back(job);
        handler = onWrite_;
        for (const auto& [text, reply] : answers_) {
            if (job.find(text) != std::string::npos) replies.push_back(reply);
        }
    }
    if (handler) handler(job);
    for (const std::string& reply : replies) Feed(reply);
    *written = size;
    return true;
}

bool FakeDevice::QueryDeviceId(void* buffer, DWORD size, DWORD* got) {
    *got = 0;
    if (failDeviceId) return false;
    static const char kId[] = "MFG:Test;CMD:PJL;MDL:Fake;";
    // Copies the ID without its NUL and cuts it to the buffer: 26 bytes in full, or "MFG:Test;C"
    // for a size of 10.
    const DWORD n = std::min<DWORD>(size, sizeof kId - 1);
    std::memcpy(buffer, kId, n);
    *got = n;
    return true;
}

bool FakeDevice::GetTimeouts(COMMTIMEOUTS* timeouts) {
    if (failGetTimeouts) return false;
    return Device::GetTimeouts(timeouts);
}

bool FakeDevice::SetTimeouts(const COMMTIMEOUTS& timeouts) {
    // Returns before the base class is reached, so the stored time-outs stay as they were.
    if (failSetTimeouts) return false;
    return Device::SetTimeouts(timeouts);
}

void FakeDevice::Feed(const std::string& bytes) {
    // An empty chunk would make a Read report 0 bytes although more data is queued behind it.
    if (bytes.empty()) return;
    std::lock_guard lock(mutex_);
    chunks_.push_back(bytes);
}

// True once the queued bytes have been handed out, which does not mean that the reader has
// finished with them.
bool FakeDevice::Drained() const {
    std::lock_guard lock(mutex_);
    return chunks_.empty();
}

std::vector<std::string> FakeDevice::Writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

// Replaces the handler before; a Write already past its copy still calls the old one.
void FakeDevice::OnWrite(std::function<void(const std::string&)> handler) {
    std::lock_guard lock(mutex_);
    onWrite_ = std::move(handler);
}

void FakeDevice::Answer(const std::string& text, const std::string& reply) {
    std::lock_guard lock(mutex_);
    answers_.emplace_back(text, reply);
}

void FakeDevice::ClearAnswers() {
    std::lock_guard lock(mutex_);
    answers_.clear();
}

COMMTIMEOUTS FakeDevice::Timeouts() const { return timeouts_; }

FakeDeviceScope::FakeDeviceScope() {
    // The lambda reads failOpen each time it is called, so a test can switch it between opens. It
    // hands out the same device each time, which keeps the queue and the recorded writes across
    // reconnects.
    platform::RegisterDevice(kPortName, [this]() -> std::shared_ptr<platform::Device> {
        if (failOpen) return nullptr;
        return device_;
    });
}

FakeDeviceScope::~FakeDeviceScope() { platform::UnregisterDevice(kPortName); }

// Takes the low 16 bits of each value, high byte first: 8645 is 0x21C5 and becomes the bytes 21
// C5.
std::string Words(std::initializer_list<int> words) {
    std::string bytes;
    for (int w : words) {
        bytes += static_cast<char>((w >> 8) & 0xFF);
        bytes += static_cast<char>(w & 0xFF);
    }
    return bytes;
}

std::string Record(int code, int value, const std::string& data) {
    // 20 is the frame around the data: 6 bytes of "%-123S", 6 of words, 2 zero bytes and 6 of
    // "%-456S". Six data bytes give 26. The sum must fit in 16 bits, as Words keeps no more.
    const int length = static_cast<int>(data.size()) + 20;
    return "%-123S" + Words({code, value, length}) + data + std::string(2, '\0') + "%-456S";
}

// Three words stand before the payload inside the data, so 100 payload bytes make 106 data bytes
// and a length of 126.
std::string Packet(int flag, int sequence, const std::string& payload) {
    return Record(8645, 0, Words({flag, sequence, 0}) + payload);
}

std::string Job(const std::string& command) {
    return "\x1b%-12345X@PJL\r\n" + command + "\r\n\x1b%-12345X\r\n";
}

HostWindow::HostWindow() : hwnd_(platform::CreateMessageWindow()) {}

// Empties the queue while the window still exists, then destroys it.
HostWindow::~HostWindow() {
    for (const MSG& m : Drain()) {
        (void)m;
    }
    DestroyWindow(hwnd_);
}

bool HostWindow::WaitFor(UINT message, MSG* out, DWORD milliseconds) {
    // The deadline is fixed once, so messages with other ids do not extend the wait. With 0 ms it
    // returns false without looking at the queue.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        MSG msg{};
        // duration_cast rounds down, so the 1 added turns a remaining 0.4 ms into a short wait
        // instead of a poll.
        if (!platform::GetMessageTimeout(hwnd_, &msg, static_cast<DWORD>(left.count()) + 1)) {
            return false;
        }
        seen_.push_back(msg);
        if (msg.message == message) {
            if (out != nullptr) *out = msg;
            return true;
        }
    }
}

std::vector<MSG> HostWindow::Drain() {
    std::vector<MSG> taken;
    MSG msg{};
    while (platform::GetMessageTimeout(hwnd_, &msg, 0)) {
        taken.push_back(msg);
        seen_.push_back(msg);
    }
    return taken;
}

// Takes over the block: the handle must not be used after this call. A block that cannot be locked
// gives an empty string and is still passed to GlobalFree.
std::string TakeBlock(LPARAM handle) {
    auto block = reinterpret_cast<HGLOBAL>(handle);
    std::string bytes;
    if (const auto* p = static_cast<const char*>(GlobalLock(block))) {
        bytes.assign(p, GlobalSize(block));
        GlobalUnlock(block);
    }
    GlobalFree(block);
    return bytes;
}

std::string FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool Eventually(const std::function<bool()>& condition, int milliseconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A last look after the time is up catches a condition that came true during the final sleep,
    // and makes a limit of 0 check once.
    return condition();
}

}  // namespace qm::test
