/*
 * Wraps a mutex with an optional check of the lock order. In a checking build each thread records
 * the locks it holds, and every new lock is compared with that record before the mutex is touched.
 * Otherwise the `if constexpr` branches drop out and only the plain mutex calls remain.
 */
#include "base/lock_order.h"

#include <cstdio>
#include <cstdlib>

#ifndef QM_LOCK_ORDER_CHECK
#define QM_LOCK_ORDER_CHECK 0
#endif

namespace qm {

namespace {

constexpr bool kChecked = QM_LOCK_ORDER_CHECK != 0;

// The locks this thread holds, in the order taken. The library never holds
// more than a few at once; a deeper nesting is itself a fault.
struct Held {
    static constexpr int kMax = 16;
    const OrderedMutex* locks[kMax] = {};
    int count = 0;
};
// Being per thread, the record needs no lock of its own.
thread_local Held t_held;

[[noreturn]] void Inversion(const OrderedMutex& taken, const OrderedMutex& held) {
    std::fprintf(stderr,
                 "quelmorn: lock order violated: taking '%s' (level %d) while '%s' (level %d) is held\n",
                 taken.name(), static_cast<int>(taken.level()), held.name(), static_cast<int>(held.level()));
    std::fflush(stderr);
    std::abort();
}

void BeforeLock(const OrderedMutex& m) {
    for (int i = 0; i < t_held.count; ++i) {
        // Equal levels count as an inversion as well: taking one list's lock (7) while holding the
        // other's (7) stops the process.
        if (t_held.locks[i]->level() >= m.level()) Inversion(m, *t_held.locks[i]);
    }
    if (t_held.count == Held::kMax) {
        std::fprintf(stderr, "quelmorn: more than %d locks held by one thread\n", Held::kMax);
        std::abort();
    }
}

void Taken(const OrderedMutex& m) { t_held.locks[t_held.count++] = &m; }

void Released(const OrderedMutex& m) {
    // Locks may be released in any order, so the entry is searched from the newest and the later
    // ones move down to keep the order taken.
    for (int i = t_held.count - 1; i >= 0; --i) {
        if (t_held.locks[i] != &m) continue;
        for (int j = i; j + 1 < t_held.count; ++j) t_held.locks[j] = t_held.locks[j + 1];
        --t_held.count;
        return;
    }
}

}  // namespace

bool LockOrderChecked() { return kChecked; }

void OrderedMutex::lock() {
    // Checking before the mutex can block turns a would-be deadlock into a message.
    if constexpr (kChecked) BeforeLock(*this);
    mutex_.lock();
    if constexpr (kChecked) Taken(*this);
}

bool OrderedMutex::try_lock() {
    if constexpr (kChecked) BeforeLock(*this);
    if (!mutex_.try_lock()) return false;
    if constexpr (kChecked) Taken(*this);
    return true;
}

void OrderedMutex::unlock() {
    if constexpr (kChecked) Released(*this);
    mutex_.unlock();
}

}  // namespace qm
