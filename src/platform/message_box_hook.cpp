// The host's message-box handler. The same on every system.
#include "message_box_hook.h"

#include <utility>

#include "host_slot.h"

namespace qm::platform {

QM_PLATFORM_API void SetMessageBoxHandler(MessageBoxHandler handler) {
    detail::HostSlot<MessageBoxHandler>::Instance().Set(std::move(handler));
}

namespace detail {

MessageBoxHandler HostMessageBoxHandler() { return HostSlot<MessageBoxHandler>::Instance().Get(); }

}  // namespace detail
}  // namespace qm::platform
