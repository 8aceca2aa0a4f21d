/*
 * Writes prefixed lines to standard error, Debug's filtered by g_level and Notice's
 * unconditionally. Until InitDebug has run the level is 0, which silences Debug from level 1 up.
 */
#include "debug.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "host/error.h"

namespace qm::sane {

namespace {

int g_level = 0;

void Write(const char* format, va_list args) {
    char line[1024];
    // Longer messages are cut to 1023 characters.
    std::vsnprintf(line, sizeof line, format, args);
    std::fprintf(stderr, "[quelmorn] %s\n", qm::host::EscapedText(line, sizeof line).c_str());
}

}  // namespace

void InitDebug() {
    const char* text = std::getenv("SANE_DEBUG_QUELMORN");
    // atoi gives 0 for text that is no number.
    g_level = text != nullptr ? std::atoi(text) : 0;
}

bool DebugEnabled(int level) { return level <= g_level; }

void Debug(int level, const char* format, ...) {
    if (!DebugEnabled(level)) return;
    va_list args;
    va_start(args, format);
    Write(format, args);
    va_end(args);
}

void Notice(const char* format, ...) {
    va_list args;
    va_start(args, format);
    Write(format, args);
    va_end(args);
}

}  // namespace qm::sane
