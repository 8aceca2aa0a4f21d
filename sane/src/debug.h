// Debug lines of the backend on standard error, as SANE_DEBUG_QUELMORN asks:
// 1 failures, 3 what the backend does, 5 every call. Nothing else is written.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qm::sane {

void InitDebug();  // reads SANE_DEBUG_QUELMORN
bool DebugEnabled(int level);
// One line; control characters (from a device, a file or a frontend) come
// out escaped as \xNN.
[[gnu::format(printf, 2, 3)]] void Debug(int level, const char* format, ...);
// The same at every level: for what the user must see without debugging
// (a configuration line that cannot be used).
[[gnu::format(printf, 1, 2)]] void Notice(const char* format, ...);

}  // namespace qm::sane
