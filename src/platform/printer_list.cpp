// Printer entries laid out as EnumPrintersA gives them at level 2, and the
// host's printer source. The same on every system.
#include "printer_list.h"

#include <cstring>
#include <limits>
#include <utility>

#include "host_slot.h"

namespace qm::platform {
namespace {

// The records come first, then the strings they point to: for each printer
// its name and port, then one shared empty string for the unused text fields.
std::size_t BytesNeeded(const std::vector<PrinterEntry>& printers) {
    if (printers.empty()) {
        return 0;
    }
    std::size_t bytes = printers.size() * sizeof(PRINTER_INFO_2A) + 1;
    for (const PrinterEntry& p : printers) {
        bytes += p.name.size() + 1 + p.port.size() + 1;
    }
    return bytes;
}

void Fill(const std::vector<PrinterEntry>& printers, BYTE* buffer) {
    if (printers.empty()) return;  // nothing to write, the buffer may be null
    char* strings = reinterpret_cast<char*>(buffer + printers.size() * sizeof(PRINTER_INFO_2A));
    auto put = [&strings](const std::string& text) {
        char* at = strings;
        std::memcpy(at, text.c_str(), text.size() + 1);
        strings += text.size() + 1;
        return at;
    };
    char* empty = put(std::string());
    for (std::size_t i = 0; i < printers.size(); ++i) {
        PRINTER_INFO_2A record{};
        record.pPrinterName = put(printers[i].name);
        record.pPortName = put(printers[i].port);
        record.pShareName = empty;
        record.pDriverName = empty;
        record.pComment = empty;
        record.pLocation = empty;
        record.pSepFile = empty;
        record.pPrintProcessor = empty;
        record.pDatatype = empty;
        record.pParameters = empty;
        record.Status = printers[i].status;
        record.cJobs = printers[i].jobs;
        // The caller's buffer need not be aligned for the record.
        std::memcpy(buffer + i * sizeof(PRINTER_INFO_2A), &record, sizeof record);
    }
}

}  // namespace

QM_PLATFORM_API void SetPrinterSource(PrinterSource source) {
    detail::HostSlot<PrinterSource>::Instance().Set(std::move(source));
}

namespace detail {

PrinterSource HostPrinterSource() { return HostSlot<PrinterSource>::Instance().Get(); }

BOOL ListPrinters(const std::function<std::optional<std::vector<PrinterEntry>>()>& list, DWORD level,
                  BYTE* buffer, DWORD bufferSize, DWORD* needed, DWORD* returned) {
    if (needed == nullptr || returned == nullptr) {
        return 0;
    }
    *needed = 0;
    *returned = 0;
    if (level != 2) {
        return 0;
    }
    try {
        const auto printers = list();
        if (!printers) {
            return 0;
        }
        const std::size_t bytes = BytesNeeded(*printers);
        if (bytes > std::numeric_limits<DWORD>::max() ||
            printers->size() > std::numeric_limits<DWORD>::max()) {
            return 0;
        }
        *needed = static_cast<DWORD>(bytes);
        if (bytes > 0 && (buffer == nullptr || bufferSize < bytes)) {
            // Too small: the caller learns the size and the count, and asks again.
            *returned = static_cast<DWORD>(printers->size());
            return 0;
        }
        if (!printers->empty()) {
            Fill(*printers, buffer);
        }
        *returned = static_cast<DWORD>(printers->size());
        return 1;
    } catch (...) {
        *needed = 0;
        *returned = 0;
        return 0;
    }
}

}  // namespace detail
}  // namespace qm::platform
