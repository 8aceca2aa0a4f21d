// The replaceable clock behind Sleep, GetTickCount and CurrentTime on Windows;
// by default the system's tick count, calendar time and Sleep.
#include <ctime>
#include <exception>
#include <mutex>

#include "quelmorn/platform.h"

namespace qm::platform {

// Routes sleeping, tick counts and calendar time through one shared Clock that can be swapped at
// run time. Each call takes the current clock from a slot guarded by a mutex and uses it outside
// the lock. Sleep and GetTickCount trace a standard exception from the clock, while CurrentTime
// lets it through.
Clock::~Clock() = default;

namespace {

class SystemClock final : public Clock {
public:
    DWORD TickCount() override { return ::GetTickCount(); }
    std::int64_t Now() override { return static_cast<std::int64_t>(std::time(nullptr)); }
    void Sleep(DWORD milliseconds) override { ::Sleep(milliseconds); }
};

struct ClockSlot {
    std::mutex mutex;
    std::shared_ptr<Clock> system = std::make_shared<SystemClock>();
    std::shared_ptr<Clock> current = system;
};

// Allocated once and not deleted, so the slot still works for calls made while static objects are
// destroyed.
ClockSlot& Slot() {
    static ClockSlot* const slot = new ClockSlot;
    return *slot;
}

// The returned copy keeps the clock alive through a call even if SetClock replaces it meanwhile,
// and a long Sleep does not hold SetClock up.
std::shared_ptr<Clock> Current() {
    ClockSlot& slot = Slot();
    std::lock_guard lock(slot.mutex);
    return slot.current;
}

}  // namespace

QM_PLATFORM_API void SetClock(std::shared_ptr<Clock> clock) {
    ClockSlot& slot = Slot();
    std::lock_guard lock(slot.mutex);
    slot.current = clock ? std::move(clock) : slot.system;
}

QM_PLATFORM_API std::int64_t CurrentTime() { return Current()->Now(); }

}  // namespace qm::platform

namespace qm::win32 {

void Sleep(DWORD milliseconds) {
    try {
        platform::Current()->Sleep(milliseconds);
    } catch (const std::exception& e) {
        platform::DebugTrace("Sleep: clock failed: %s\n", e.what());
    }
}

DWORD GetTickCount() {
    try {
        return platform::Current()->TickCount();
    } catch (const std::exception& e) {
        platform::DebugTrace("GetTickCount: clock failed: %s\n", e.what());
        return 0;
    }
}

}  // namespace qm::win32
