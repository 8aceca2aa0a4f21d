// Locks that know their place in the connection's lock order (written down in
// base/connection_state.h). Each lock has a level; a thread may take a lock
// only while every lock it already holds has a lower level. A build with
// QM_LOCK_ORDER_CHECK keeps a record of the locks each thread holds and ends
// the process with a message naming both locks at the first inversion (a lock
// taken twice by one thread counts as one), before it can deadlock.
#pragma once

#include <mutex>

namespace qm {

// Outermost first: a lock of a level may be taken while only locks of lower
// levels are held.
enum class LockLevel : int {
    kConnection = 1,      // the open, close and reset sequences
    kThreadLifetime = 2,  // the port thread's life against the release of the connection
    kThreadQuit = 3,      // the port thread's quit request
    kPageFile = 4,        // the page file being received
    kWatchdog = 5,        // the poller's existence and its data watchdog
    kPort = 6,            // every operation on the device
    kList = 7,            // one reply or page list (never two at once)
};

// A mutex with a level and a name (for the message). Meets the Lockable
// requirements, so std::lock_guard, std::unique_lock and
// std::condition_variable_any take it.
class OrderedMutex {
public:
    OrderedMutex(LockLevel level, const char* name) : level_(level), name_(name) {}
    OrderedMutex(const OrderedMutex&) = delete;
    OrderedMutex& operator=(const OrderedMutex&) = delete;

    void lock();
    void unlock();
    bool try_lock();

    LockLevel level() const { return level_; }
    const char* name() const { return name_; }

private:
    std::mutex mutex_;
    const LockLevel level_;
    const char* const name_;
};

// True in a build that checks the lock order.
bool LockOrderChecked();

}  // namespace qm
