// The host's message-box handler and report handler. The same on every system.
#include "message_box_hook.h"

#include <utility>

#include "host_slot.h"

namespace qm::platform {

QM_PLATFORM_API void SetMessageBoxHandler(MessageBoxHandler handler) {
    detail::HostSlot<MessageBoxHandler>::Instance().Set(std::move(handler));
}

QM_PLATFORM_API void SetReportHandler(ReportHandler handler) {
    detail::HostSlot<ReportHandler>::Instance().Set(std::move(handler));
}

QM_PLATFORM_API void Report(const LibraryReport& report) {
    if (const ReportHandler handler = detail::HostSlot<ReportHandler>::Instance().Get()) {
        try {
            handler(report);
        } catch (...) {
            // A host's handler that fails loses its report, not the page.
        }
    }
}

namespace detail {

MessageBoxHandler HostMessageBoxHandler() { return HostSlot<MessageBoxHandler>::Instance().Get(); }

}  // namespace detail
}  // namespace qm::platform
