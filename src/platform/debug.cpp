// Debug trace, the same on both systems: DebugTrace lines go to the sink. By
// default they go to the system's debug output (debug_output.h: none on
// POSIX) and, with QUELMORN_DEBUG=1, to standard error.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "debug_output.h"
#include "host_slot.h"
#include "quelmorn/platform.h"

namespace qm::platform {
namespace {

bool DebugToStderr() {
    static const bool enabled = [] {
        const char* value = std::getenv("QUELMORN_DEBUG");
        return value != nullptr && std::strcmp(value, "1") == 0;
    }();
    return enabled;
}

void DefaultSink(const std::string& line) {
    detail::SystemDebugOutput(line);
    if (!DebugToStderr()) {
        return;
    }
    const bool hasNewline = !line.empty() && line.back() == '\n';
    std::fprintf(stderr, "%s%s", line.c_str(), hasNewline ? "" : "\n");
}

}  // namespace

void detail::EmitDebugLine(const std::string& text) {
    try {
        const DebugSink sink = HostSlot<DebugSink>::Instance().Get();
        if (sink) {
            sink(text);
        } else {
            DefaultSink(text);
        }
    } catch (...) {
        // A failing sink must not take the caller down; the line is lost.
        std::fputs("quelmorn: debug trace dropped\n", stderr);
    }
}

QM_PLATFORM_API void SetDebugSink(DebugSink sink) {
    detail::HostSlot<DebugSink>::Instance().Set(std::move(sink));
}

QM_PLATFORM_API void DebugTrace(const char* format, ...) {
    if (format == nullptr) {
        return;
    }
    std::va_list args;
    va_start(args, format);
    std::va_list again;
    va_copy(again, args);
    char small[512];
    const int length = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    bool formatted = length >= 0;
    std::string text;
    try {
        if (formatted && static_cast<std::size_t>(length) < sizeof small) {
            text.assign(small, static_cast<std::size_t>(length));
        } else if (formatted) {
            text.resize(static_cast<std::size_t>(length));
            std::vsnprintf(text.data(), text.size() + 1, format, again);
        }
    } catch (...) {
        formatted = false;
    }
    va_end(again);
    if (!formatted) {
        std::fputs("quelmorn: debug trace dropped\n", stderr);
        return;
    }
    detail::EmitDebugLine(text);
}

}  // namespace qm::platform
