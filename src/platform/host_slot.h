// A value the host sets (a handler, a sink, a source) and the platform reads
// from any thread. The slot is made on first use and never destroyed, so it
// can still be read while static objects are being torn down at exit.
#pragma once

#include <mutex>
#include <utility>

namespace qm::platform::detail {

template <class T>
class HostSlot {
public:
    // The one slot of its kind in the process.
    static HostSlot& Instance() {
        static HostSlot* const slot = new HostSlot;
        return *slot;
    }
    void Set(T value) {
        std::lock_guard lock(m_mutex);
        m_value = std::move(value);
    }
    // A copy, so that the caller runs it without holding the lock.
    T Get() {
        std::lock_guard lock(m_mutex);
        return m_value;
    }

private:
    HostSlot() = default;
    std::mutex m_mutex;
    T m_value;
};

}  // namespace qm::platform::detail
