/*
 * Holds one process-wide level and writes messages at or below it, with a prefix, to standard
 * error.
 */
#include "debug.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace qm::sane {

namespace {
int g_level = 0;
}

void InitDebug() {
    const char* text = std::getenv("SANE_DEBUG_QUELMORN");
    g_level = text != nullptr ? std::atoi(text) : 0;
}

bool DebugEnabled(int level) { return level <= g_level; }

void Debug(int level, const char* format, ...) {
    if (!DebugEnabled(level)) return;
    char line[1024];
    va_list args;
    va_start(args, format);
    // Cuts text longer than 1023 bytes instead of overflowing the buffer.
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::fprintf(stderr, "[quelmorn] %s\n", line);
}

}  // namespace qm::sane
