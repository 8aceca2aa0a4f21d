// Movable global memory: a handle names a block; GlobalLock gives its address.
#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>

#include "handles.h"

namespace qm::platform::detail {
namespace {

class GlobalBlock final : public Object {
public:
    // The storage is always zero-filled (GMEM_ZEROINIT or not), so no block
    // ever hands out stale heap contents. A block of size 0 still has an
    // address, so GlobalLock succeeds on it.
    explicit GlobalBlock(std::size_t bytes)
        : data_(std::make_unique<unsigned char[]>(bytes == 0 ? 1 : bytes)), size_(bytes) {}

    void* Lock() {
        std::lock_guard lock(mutex_);
        ++locks_;
        return data_.get();
    }

    // Windows' answer: nonzero while the block stays locked, 0 once unlocked
    // (or when it was not locked at all).
    BOOL Unlock() {
        std::lock_guard lock(mutex_);
        if (locks_ == 0) {
            return 0;
        }
        --locks_;
        return locks_ > 0 ? 1 : 0;
    }

    std::size_t Size() const { return size_; }

private:
    std::mutex mutex_;
    std::unique_ptr<unsigned char[]> data_;
    const std::size_t size_;
    unsigned locks_ = 0;
};

}  // namespace
}  // namespace qm::platform::detail

using qm::platform::detail::Find;
using qm::platform::detail::GlobalBlock;

namespace qm::win32 {

QM_PLATFORM_API HGLOBAL GlobalAlloc(UINT /*flags*/, std::size_t bytes) {
    if (bytes > static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max())) {
        return nullptr;  // no object can be that large
    }
    try {
        return qm::platform::detail::AddHandle(std::make_shared<GlobalBlock>(bytes));
    } catch (...) {
        return nullptr;  // out of memory, or a size no allocation can meet
    }
}

QM_PLATFORM_API void* GlobalLock(HGLOBAL h) {
    auto block = Find<GlobalBlock>(h);
    return block ? block->Lock() : nullptr;
}

QM_PLATFORM_API BOOL GlobalUnlock(HGLOBAL h) {
    auto block = Find<GlobalBlock>(h);
    return block ? block->Unlock() : 0;
}

QM_PLATFORM_API HGLOBAL GlobalFree(HGLOBAL h) {
    if (!Find<GlobalBlock>(h) || !qm::platform::detail::RemoveHandle(h)) {
        return h;
    }
    return nullptr;
}

QM_PLATFORM_API std::size_t GlobalSize(HGLOBAL h) {
    auto block = Find<GlobalBlock>(h);
    return block ? block->Size() : 0;
}

}  // namespace qm::win32
