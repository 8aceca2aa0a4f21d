// The replaceable clock behind Sleep, GetTickCount and CurrentTime.
#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>

#include "quelmorn/platform.h"

namespace qm::platform {

Clock::~Clock() = default;

namespace {

class SystemClock final : public Clock {
public:
    DWORD TickCount() override {
        const auto since = std::chrono::steady_clock::now().time_since_epoch();
        // Wraps after 49.7 days, as the tick count always has.
        return static_cast<DWORD>(
            std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
    }
    std::int64_t Now() override { return static_cast<std::int64_t>(std::time(nullptr)); }
    void Sleep(DWORD milliseconds) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }
};

struct ClockSlot {
    std::mutex mutex;
    std::shared_ptr<Clock> system = std::make_shared<SystemClock>();
    std::shared_ptr<Clock> current = system;
};

ClockSlot& Slot() {
    // Never deleted, so a detached thread still running at process exit can go on reading the
    // clock.
    static ClockSlot* const slot = new ClockSlot;
    return *slot;
}

// Hands out a shared reference and holds the mutex only for the copy: a long Sleep blocks nobody,
// and its clock outlives a replacement by SetClock.
std::shared_ptr<Clock> Current() {
    ClockSlot& slot = Slot();
    std::lock_guard lock(slot.mutex);
    return slot.current;
}

}  // namespace

// Null brings the system clock back. Calls already in progress finish on the clock they started
// with.
QM_PLATFORM_API void SetClock(std::shared_ptr<Clock> clock) {
    ClockSlot& slot = Slot();
    std::lock_guard lock(slot.mutex);
    slot.current = clock ? std::move(clock) : slot.system;
}

// Unlike the two functions below, lets a clock's exception through to the caller.
QM_PLATFORM_API std::int64_t CurrentTime() {
    return Current()->Now();
}

}  // namespace qm::platform

namespace qm::win32 {

// A clock that throws ends the wait early; the caller is not told.
QM_PLATFORM_API void Sleep(DWORD milliseconds) {
    try {
        qm::platform::Current()->Sleep(milliseconds);
    } catch (const std::exception& e) {
        qm::platform::DebugTrace("Sleep: clock failed: %s\n", e.what());
    }
}

// Differences stay right across the wrap because the subtraction is unsigned: from 4294967290 to 4
// is 10 ms.
QM_PLATFORM_API DWORD GetTickCount(void) {
    try {
        return qm::platform::Current()->TickCount();
    } catch (const std::exception& e) {
        qm::platform::DebugTrace("GetTickCount: clock failed: %s\n", e.what());
        return 0;
    }
}

}  // namespace qm::win32
