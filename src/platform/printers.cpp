// EnumPrintersA at level 2, fed by the host's printer source, by default the
// device's CUPS queue.
#include <cstdlib>
#include <mutex>
#include <vector>

#include "cups_queues.h"
#include "device_id.h"
#include "printer_list.h"
#include "quelmorn/platform.h"

namespace qm::platform {
namespace {

struct QueueSlot {
    std::mutex mutex;
    std::string queue;  // named by the host
};

QueueSlot& Slot() {
    static QueueSlot* const slot = new QueueSlot;
    return *slot;
}

// The host's printer source, else the device's CUPS queue.
std::optional<std::vector<PrinterEntry>> CurrentPrinters() {
    if (PrinterSource source = detail::HostPrinterSource()) {
        return source();
    }
    std::string queue;
    {
        QueueSlot& slot = Slot();
        std::lock_guard lock(slot.mutex);
        queue = slot.queue;
    }
    // The user's choice comes first, then the host's, then the device's own queue.
    if (const char* named = std::getenv(kPrinterEnvironment); named != nullptr && named[0] != '\0') {
        queue = named;
    }
    return detail::PrintersFromCups(detail::LibCupsClient(), queue, detail::LastDeviceId());
}

}  // namespace

QM_PLATFORM_API void SetPrinterQueue(const std::string& name) {
    QueueSlot& slot = Slot();
    std::lock_guard lock(slot.mutex);
    slot.queue = name;
}

}  // namespace qm::platform

namespace qm::win32 {

QM_PLATFORM_API BOOL EnumPrintersA(DWORD /*flags*/, char* /*name*/, DWORD level,
                                   BYTE* buffer, DWORD bufferSize, DWORD* needed,
                                   DWORD* returned) {
    return qm::platform::detail::ListPrinters(qm::platform::CurrentPrinters, level, buffer, bufferSize,
                                              needed, returned);
}

}  // namespace qm::win32
