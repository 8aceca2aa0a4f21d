// The printer list behind EnumPrintersA, shared by both systems' sides.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "quelmorn/platform.h"

namespace qm::platform::detail {

// The source given by SetPrinterSource; empty when none is.
PrinterSource HostPrinterSource();

// EnumPrintersA at level 2 over the printers `list` gives (nullopt: the list
// cannot be had, the call fails): the size needed and the count always, the
// records and their strings when the buffer holds them.
BOOL ListPrinters(const std::function<std::optional<std::vector<PrinterEntry>>()>& list, DWORD level,
                  BYTE* buffer, DWORD bufferSize, DWORD* needed, DWORD* returned);

}  // namespace qm::platform::detail
