// The tool's loadable modules (libquelmorn_codecs.so, libquelmorn_emulated.so):
// parts whose libraries a run loads only when it uses them.
#pragma once

#include <mutex>
#include <string>

namespace qmtool {

// Loads `file` (from the program's own folder, else from where this build put
// it: programs of the build that live elsewhere, the tests) and returns what
// its function `entry` (taking nothing) returns. Null when the module cannot
// be loaded or has no such function, with the reason in `problem`, whose
// text begins with `what`. The module stays loaded for the life of the process.
const void* LoadToolModule(const char* file, const char* entry, const char* what, std::string* problem);

// The table of functions (of type Table, whose first field is its `version`)
// that a module hands out, loaded on the first call; null when it cannot be
// loaded or is of another version, with the reason in `problem` (when given).
template <class Table>
const Table* LoadModuleTable(const char* file, const char* entry, const char* what, int version,
                             std::string* problem) {
    static std::once_flag once;
    static const Table* table = nullptr;
    static std::string why;
    std::call_once(once, [&] {
        const auto* loaded = static_cast<const Table*>(LoadToolModule(file, entry, what, &why));
        if (loaded != nullptr && loaded->version != version) {
            why = std::string("the module of ") + what + " does not match this program";
            loaded = nullptr;
        }
        table = loaded;
    });
    if (table == nullptr && problem != nullptr) *problem = why;
    return table;
}

}  // namespace qmtool
