// The host's message-box handler. The same on every system.
#include "message_box_hook.h"

#include <mutex>
#include <utility>

namespace qm::platform {
namespace {

struct HandlerSlot {
    std::mutex mutex;
    MessageBoxHandler handler;
};

HandlerSlot& Handler() {
    static HandlerSlot* const slot = new HandlerSlot;
    return *slot;
}

}  // namespace

QM_PLATFORM_API void SetMessageBoxHandler(MessageBoxHandler handler) {
    HandlerSlot& slot = Handler();
    std::lock_guard lock(slot.mutex);
    slot.handler = std::move(handler);
}

namespace detail {

MessageBoxHandler HostMessageBoxHandler() {
    HandlerSlot& slot = Handler();
    std::lock_guard lock(slot.mutex);
    return slot.handler;
}

}  // namespace detail
}  // namespace qm::platform
