// Debug trace on Windows: DebugTrace lines go to the sink, by default to the
// debugger's output (OutputDebugStringA) and, with QUELMORN_DEBUG=1, also to
// standard error.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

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
    ::OutputDebugStringA(line.c_str());
    if (DebugToStderr()) {
        const bool hasNewline = !line.empty() && line.back() == '\n';
        std::fprintf(stderr, "%s%s", line.c_str(), hasNewline ? "" : "\n");
    }
}

struct SinkSlot {
    std::mutex mutex;
    DebugSink sink;
};

SinkSlot& Slot() {
    static SinkSlot* const slot = new SinkSlot;
    return *slot;
}

}  // namespace

QM_PLATFORM_API void SetDebugSink(DebugSink sink) {
    SinkSlot& slot = Slot();
    std::lock_guard lock(slot.mutex);
    slot.sink = std::move(sink);
}

QM_PLATFORM_API void DebugTrace(const char* format, ...) {
    if (format == nullptr) return;
    try {
        std::va_list args;
        va_start(args, format);
        std::va_list again;
        va_copy(again, args);
        const int length = std::vsnprintf(nullptr, 0, format, args);
        va_end(args);
        std::string text;
        if (length > 0) {
            text.resize(static_cast<std::size_t>(length));
            std::vsnprintf(text.data(), text.size() + 1, format, again);
        }
        va_end(again);
        if (length < 0) return;
        DebugSink sink;
        {
            SinkSlot& slot = Slot();
            std::lock_guard lock(slot.mutex);
            sink = slot.sink;
        }
        if (sink) {
            sink(text);
        } else {
            DefaultSink(text);
        }
    } catch (...) {
        // A failing sink or no memory must not take the caller down.
        ::OutputDebugStringA("quelmorn: debug trace dropped\n");
    }
}

}  // namespace qm::platform
