#include "debug.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace qm::sane {

namespace {

int g_level = 0;

void Write(const char* format, va_list args) {
    char line[1024];
    std::vsnprintf(line, sizeof line, format, args);
    std::fprintf(stderr, "[quelmorn] %s\n", Printable(line, sizeof line).c_str());
}

}  // namespace

void InitDebug() {
    const char* text = std::getenv("SANE_DEBUG_QUELMORN");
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

std::string Printable(std::string_view text, std::size_t limit) {
    std::string out;
    if (text.size() > limit) text = text.substr(0, limit);
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F) {
            out += c;
        } else {
            static constexpr char kHex[] = "0123456789ABCDEF";
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        }
    }
    return out;
}

}  // namespace qm::sane
