// EnumPrintersA on Windows: the host's printer source when one is set (test
// programs), else the print spooler.
#include "../printer_list.h"

namespace qm::win32 {

BOOL EnumPrintersA(DWORD flags, char* name, DWORD level, BYTE* buffer, DWORD bufferSize,
                   DWORD* needed, DWORD* returned) {
    if (platform::PrinterSource source = platform::detail::HostPrinterSource()) {
        return platform::detail::ListPrinters(source, level, buffer, bufferSize, needed, returned);
    }
    return ::EnumPrintersA(flags, name, level, buffer, bufferSize, needed, returned);
}

}  // namespace qm::win32
