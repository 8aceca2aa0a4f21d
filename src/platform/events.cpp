// Events (auto- and manual-reset, optionally named) and critical sections.
// Waits run on real time, not on the replaceable clock: they stand for the
// other thread's progress, which a test clock cannot hurry.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "handles.h"

namespace qm::platform::detail {
namespace {

class Event final : public Object {
public:
    Event(bool manualReset, bool signaled) : manualReset_(manualReset), signaled_(signaled) {}

    bool ClosedByCloseHandle() const override { return true; }

    void Set() {
        {
            std::lock_guard lock(mutex_);
            signaled_ = true;
        }
        if (manualReset_) {
            changed_.notify_all();
        } else {
            changed_.notify_one();
        }
    }

    void Reset() {
        std::lock_guard lock(mutex_);
        signaled_ = false;
    }

    // True when the event was (or became) signaled within the time-out.
    bool Wait(DWORD milliseconds) {
        std::unique_lock lock(mutex_);
        auto isSignaled = [this] { return signaled_; };
        if (milliseconds == INFINITE) {
            changed_.wait(lock, isSignaled);
        } else if (!changed_.wait_for(lock, std::chrono::milliseconds(milliseconds), isSignaled)) {
            return false;
        }
        if (!manualReset_) {
            signaled_ = false;  // an auto-reset event releases one waiter
        }
        return true;
    }

private:
    const bool manualReset_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool signaled_;
};

// Named events: a second creation under the same name yields another handle
// to the same event, for as long as some handle to it is open.
class EventNames {
public:
    std::shared_ptr<Event> FindOrCreate(const std::string& name, bool manualReset, bool signaled) {
        std::lock_guard lock(mutex_);
        auto it = events_.find(name);
        if (it != events_.end()) {
            if (auto existing = it->second.lock()) {
                return existing;
            }
        }
        for (auto i = events_.begin(); i != events_.end();) {
            i = i->second.expired() ? events_.erase(i) : std::next(i);
        }
        auto created = std::make_shared<Event>(manualReset, signaled);
        events_[name] = created;
        return created;
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::weak_ptr<Event>> events_;
};

EventNames& Names() {
    static EventNames* const names = new EventNames;
    return *names;
}

}  // namespace
}  // namespace qm::platform::detail

using qm::platform::detail::Event;
using qm::platform::detail::Find;

namespace qm::win32 {

QM_PLATFORM_API HANDLE CreateEventA(void* /*security*/, BOOL bManualReset, BOOL bInitialState,
                                    const char* name) {
    try {
        std::shared_ptr<Event> event =
            (name != nullptr && name[0] != '\0')
                ? qm::platform::detail::Names().FindOrCreate(name, bManualReset != 0,
                                                               bInitialState != 0)
                : std::make_shared<Event>(bManualReset != 0, bInitialState != 0);
        return qm::platform::detail::AddHandle(std::move(event));
    } catch (...) {
        return nullptr;
    }
}

QM_PLATFORM_API BOOL SetEvent(HANDLE h) {
    auto event = Find<Event>(h);
    if (!event) {
        return 0;
    }
    event->Set();
    return 1;
}

QM_PLATFORM_API BOOL ResetEvent(HANDLE h) {
    auto event = Find<Event>(h);
    if (!event) {
        return 0;
    }
    event->Reset();
    return 1;
}

QM_PLATFORM_API DWORD WaitForSingleObject(HANDLE h, DWORD milliseconds) {
    auto event = Find<Event>(h);
    if (!event) {
        return WAIT_FAILED;
    }
    try {
        return event->Wait(milliseconds) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
    } catch (...) {
        return WAIT_FAILED;
    }
}

QM_PLATFORM_API void InitializeCriticalSection(CRITICAL_SECTION* cs) {
    if (cs == nullptr) {
        return;
    }
    try {
        cs->impl = new std::recursive_mutex;
    } catch (...) {
        cs->impl = nullptr;
    }
}

QM_PLATFORM_API void DeleteCriticalSection(CRITICAL_SECTION* cs) {
    if (cs == nullptr) {
        return;
    }
    delete static_cast<std::recursive_mutex*>(cs->impl);
    cs->impl = nullptr;
}

QM_PLATFORM_API void EnterCriticalSection(CRITICAL_SECTION* cs) {
    if (cs == nullptr || cs->impl == nullptr) {
        return;
    }
    try {
        static_cast<std::recursive_mutex*>(cs->impl)->lock();
    } catch (const std::exception& e) {
        // Only resource exhaustion gets here; the caller goes on unserialised
        // rather than having an exception thrown through a C call.
        qm::platform::DebugTrace("EnterCriticalSection failed: %s\n", e.what());
    }
}

QM_PLATFORM_API void LeaveCriticalSection(CRITICAL_SECTION* cs) {
    if (cs == nullptr || cs->impl == nullptr) {
        return;
    }
    static_cast<std::recursive_mutex*>(cs->impl)->unlock();
}

}  // namespace qm::win32
