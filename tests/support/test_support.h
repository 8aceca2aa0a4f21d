// Shared test helpers: a per-test sandbox for files, trace and message boxes,
// replaceable clocks, a scriptable fake device and device record builders.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "quelmorn/platform.h"

namespace qm::test {

// A new directory "<prefix>XXXXXX" in parent, owner-only; aborts when none can be made.
std::string MakeUniqueDirectory(const std::filesystem::path& parent, const std::string& prefix);

// Fresh temporary and trace directories for one test, with message boxes and
// debug trace lines captured. Restores the defaults when it goes.
class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::string& TempDir() const { return temp_; }
    const std::string& TraceDir() const { return trace_; }
    // Names of the files in the temporary directory starting with prefix, and
    // of those in the connections' private directories ("quelmorn-.../name").
    std::vector<std::string> TempFiles(const std::string& prefix = "") const;
    std::string ReadTrace(const std::string& name) const;  // a trace file's bytes

    struct Box {
        HWND owner;
        std::string text;
        std::string caption;
    };
    std::vector<Box> Boxes() const;
    std::vector<std::string> Traces() const;
    bool Traced(const std::string& line) const;  // an exact trace line was written
    void ClearTraces();

private:
    std::string root_;
    std::string temp_;
    std::string trace_;
    mutable std::mutex mutex_;
    std::vector<Box> boxes_;
    std::vector<std::string> traces_;
};

// Virtual time: Sleep advances it at once (after a real sleep of ms / scale,
// so that other threads get to run), TickCount and Now read it.
class ScaledClock : public platform::Clock {
public:
    explicit ScaledClock(unsigned scale = 100) : scale_(scale) {}
    DWORD TickCount() override;
    std::int64_t Now() override;
    void Sleep(DWORD milliseconds) override;
    std::uint64_t Slept() const { return slept_.load(); }  // ms slept in all
    void Advance(std::uint64_t milliseconds) { virtual_ += milliseconds; }

private:
    unsigned scale_;
    std::atomic<std::uint64_t> virtual_{1'000'000'000};
    std::atomic<std::uint64_t> slept_{0};
};

// Installs a clock for the life of the object.
class ClockScope {
public:
    explicit ClockScope(std::shared_ptr<platform::Clock> clock) { platform::SetClock(std::move(clock)); }
    ~ClockScope() { platform::SetClock(nullptr); }
};

// A device whose reads come from a script and whose writes are recorded.
class FakeDevice : public platform::Device {
public:
    bool Read(void* buffer, DWORD size, DWORD* got) override;
    bool Write(const void* data, DWORD size, DWORD* written) override;
    bool QueryDeviceId(void* buffer, DWORD size, DWORD* got) override;
    bool GetTimeouts(COMMTIMEOUTS* timeouts) override;
    bool SetTimeouts(const COMMTIMEOUTS& timeouts) override;

    // Bytes the next reads return; each Read returns at most one queued chunk.
    void Feed(const std::string& bytes);
    bool Drained() const;
    std::vector<std::string> Writes() const;
    // Called (outside the lock) for every write; may Feed a reply.
    void OnWrite(std::function<void(const std::string& job)> handler);
    // Every later write that contains `text` is answered with `reply` (all
    // matching answers, in the order they were given, after OnWrite's handler).
    void Answer(const std::string& text, const std::string& reply);
    void ClearAnswers();
    COMMTIMEOUTS Timeouts() const;

    std::atomic<bool> failRead{false};
    std::atomic<bool> failWrite{false};
    std::atomic<bool> failDeviceId{false};
    std::atomic<bool> failGetTimeouts{false};
    std::atomic<bool> failSetTimeouts{false};
    std::atomic<int> reads{0};

private:
    mutable std::mutex mutex_;
    std::deque<std::string> chunks_;
    std::vector<std::string> writes_;
    std::function<void(const std::string&)> onWrite_;
    std::vector<std::pair<std::string, std::string>> answers_;
};

// Registers a FakeDevice as "\\.\DOLV1" for the life of the object.
class FakeDeviceScope {
public:
    FakeDeviceScope();
    ~FakeDeviceScope();
    FakeDevice& operator*() { return *device_; }
    FakeDevice* operator->() { return device_.get(); }
    std::shared_ptr<FakeDevice> device() { return device_; }
    std::atomic<bool> failOpen{false};

private:
    std::shared_ptr<FakeDevice> device_ = std::make_shared<FakeDevice>();
};

inline constexpr const char* kPortName = "\\\\.\\DOLV1";

// Big-endian words as bytes.
std::string Words(std::initializer_list<int> words);
// A framed device record: "%-123S", code, value, length, data, 2 bytes, "%-456S".
std::string Record(int code, int value, const std::string& data);
// An image data packet record.
std::string Packet(int flag, int sequence, const std::string& payload);
// A job as the library frames it.
std::string Job(const std::string& command);

// A host window with its queue.
class HostWindow {
public:
    HostWindow();
    ~HostWindow();
    HWND hwnd() const { return hwnd_; }
    // Takes messages until one with this id arrives (others are kept in
    // Seen()); false after the time-out.
    bool WaitFor(UINT message, MSG* out, DWORD milliseconds = 5000);
    // Takes everything queued now.
    std::vector<MSG> Drain();
    std::vector<MSG> Seen() const { return seen_; }

private:
    HWND hwnd_;
    std::vector<MSG> seen_;
};

// Reads a global-memory block's bytes (and frees it).
std::string TakeBlock(LPARAM handle);

// A file's bytes ("" when it cannot be read).
std::string FileBytes(const std::string& path);

// Polls the condition every 5 ms until it holds or the time is up (real
// time: other threads make it true); its last value.
bool Eventually(const std::function<bool()>& condition, int milliseconds = 10000);

}  // namespace qm::test
