// A list of owned records shared between the port thread and the host's
// threads. Each operation takes the list's own lock for its duration only;
// no other lock is ever taken under it.
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include "base/lock_order.h"

namespace qm {

template <class T>
class PtrList {
public:
    // Appends at the tail; the list owns the record from now on.
    void AddTail(std::unique_ptr<T> item) {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(item));
    }

    // Appends at the tail while keeping at most `limit` records (limit >= 1):
    // when the list is full its oldest record is removed first and returned,
    // so that the caller can report it. Null when nothing was removed.
    std::unique_ptr<T> AddTailBounded(std::unique_ptr<T> item, std::size_t limit) {
        std::unique_ptr<T> dropped;
        std::lock_guard lock(mutex_);
        if (items_.size() >= limit && !items_.empty()) {
            dropped = std::move(items_.front());
            items_.pop_front();
        }
        items_.push_back(std::move(item));
        return dropped;
    }

    // Removes and returns the oldest record; null when the list is empty.
    std::unique_ptr<T> RemoveHead() {
        std::lock_guard lock(mutex_);
        if (items_.empty()) return nullptr;
        std::unique_ptr<T> item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

    // Removes and returns the oldest record for which pred is true.
    template <class Pred>
    std::unique_ptr<T> RemoveFirst(Pred pred) {
        std::lock_guard lock(mutex_);
        for (auto it = items_.begin(); it != items_.end(); ++it) {
            if (pred(**it)) {
                std::unique_ptr<T> item = std::move(*it);
                items_.erase(it);
                return item;
            }
        }
        return nullptr;
    }

    // Deletes every record. The records are destroyed outside the lock.
    void RemoveAll() {
        std::deque<std::unique_ptr<T>> doomed;
        {
            std::lock_guard lock(mutex_);
            doomed.swap(items_);
        }
    }

    bool IsEmpty() const {
        std::lock_guard lock(mutex_);
        return items_.empty();
    }

    std::size_t GetCount() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

private:
    mutable OrderedMutex mutex_{LockLevel::kList, "list"};
    std::deque<std::unique_ptr<T>> items_;
};

}  // namespace qm
