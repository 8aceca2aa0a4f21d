/*
 * Cuts the ID text out of a printer's raw answer, and separately keeps the latest ID for the whole
 * process behind one mutex, so it can be stored and read from different threads.
 */
#include "device_id.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace qm::platform::detail {

std::size_t ExtractDeviceId(const unsigned char* answer, std::size_t answerSize, void* out,
                            std::size_t outSize) {
    constexpr std::size_t kLengthBytes = 2;
    if (answer == nullptr || answerSize <= kLengthBytes) {
        return 0;
    }
    std::size_t length = (std::size_t{answer[0]} << 8) | answer[1];
    // A claimed length of 256 with 20 bytes received becomes 20, so at most 18 are copied.
    length = std::min(length, answerSize);
    if (length <= kLengthBytes || out == nullptr) {
        return 0;
    }
    const std::size_t copy = std::min(length - kLengthBytes, outSize);
    std::memcpy(out, answer + kLengthBytes, copy);
    return copy;
}

namespace {

struct RememberedId {
    std::mutex mutex;
    std::string id;
};

RememberedId& Remembered() {
    // Never deleted, so it stays usable while other static objects are destroyed at exit.
    static RememberedId* const remembered = new RememberedId;
    return *remembered;
}

}  // namespace

void RememberDeviceId(const void* id, std::size_t size) {
    const auto* text = static_cast<const char*>(id);
    // Copied before locking, so the mutex is held just for the move.
    std::string copy(text, text == nullptr ? 0 : strnlen(text, size));
    RememberedId& r = Remembered();
    std::lock_guard lock(r.mutex);
    r.id = std::move(copy);
}

std::string LastDeviceId() {
    RememberedId& r = Remembered();
    std::lock_guard lock(r.mutex);
    return r.id;
}

}  // namespace qm::platform::detail
