// Debug lines of the backend on standard error, as SANE_DEBUG_QUELMORN asks:
// 1 failures, 3 what the backend does, 5 every call. Nothing else is written.
#pragma once

namespace qm::sane {

void InitDebug();  // reads SANE_DEBUG_QUELMORN
bool DebugEnabled(int level);
[[gnu::format(printf, 2, 3)]] void Debug(int level, const char* format, ...);

}  // namespace qm::sane
