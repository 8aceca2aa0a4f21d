#include "handles.h"

#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace qm::platform::detail {

Object::~Object() = default;

namespace {

class HandleTable {
public:
    HANDLE Add(std::shared_ptr<Object> object) {
        std::lock_guard lock(mutex_);
        const std::uintptr_t value = next_;
        objects_.emplace(value, std::move(object));
        next_ += kStep;
        return reinterpret_cast<HANDLE>(value);
    }

    std::shared_ptr<Object> Find(HANDLE h) {
        std::lock_guard lock(mutex_);
        auto it = objects_.find(reinterpret_cast<std::uintptr_t>(h));
        return it == objects_.end() ? nullptr : it->second;
    }

    std::shared_ptr<Object> Remove(HANDLE h) {
        std::lock_guard lock(mutex_);
        auto it = objects_.find(reinterpret_cast<std::uintptr_t>(h));
        if (it == objects_.end()) {
            return nullptr;
        }
        std::shared_ptr<Object> object = std::move(it->second);
        objects_.erase(it);
        return object;
    }

private:
    // Multiples of 4 from 4 upwards, as kernel handles look; neither 0 nor
    // INVALID_HANDLE_VALUE (all ones) can ever come out.
    static constexpr std::uintptr_t kStep = 4;
    std::mutex mutex_;
    std::unordered_map<std::uintptr_t, std::shared_ptr<Object>> objects_;
    std::uintptr_t next_ = kStep;
};

// Never destroyed: handles may still be used by other static objects and
// threads while the process exits.
HandleTable& Table() {
    static HandleTable* const table = new HandleTable;
    return *table;
}

}  // namespace

HANDLE AddHandle(std::shared_ptr<Object> object) {
    if (!object) {
        return nullptr;
    }
    try {
        return Table().Add(std::move(object));
    } catch (...) {
        return nullptr;
    }
}

std::shared_ptr<Object> FindHandle(HANDLE h) {
    if (h == nullptr || h == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    return Table().Find(h);
}

std::shared_ptr<Object> RemoveHandle(HANDLE h) {
    if (h == nullptr || h == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    return Table().Remove(h);
}

}  // namespace qm::platform::detail

namespace qm::win32 {

QM_PLATFORM_API BOOL CloseHandle(HANDLE h) {
    using namespace qm::platform::detail;
    std::shared_ptr<Object> object = FindHandle(h);
    if (!object || !object->ClosedByCloseHandle()) {
        return 0;
    }
    // Another thread may have closed it in between; only one removal wins.
    object = RemoveHandle(h);
    if (!object) {
        return 0;
    }
    // The object goes when its last user (a waiter, a reader) lets it go.
    object.reset();
    return 1;
}

}  // namespace qm::win32
