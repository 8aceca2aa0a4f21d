/*
 * Finds a module's file, loads it and calls its entry function for the table, stopping at the
 * first step that fails; `problem` must not be null.
 */
#include "tool_module.h"

#include <dlfcn.h>
#include <unistd.h>

namespace qmtool {

const void* LoadToolModule(const char* file, const char* entry, const char* what, std::string* problem) {
    std::string path;
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        // readlink adds no terminator, so the length is passed. "/opt/bin/quelmorn" is cut after
        // its last slash to "/opt/bin/".
        const std::string exe(self, static_cast<std::size_t>(n));
        path = exe.substr(0, exe.rfind('/') + 1) + file;
    }
    if (path.empty() || ::access(path.c_str(), R_OK) != 0) path = std::string(QM_MODULE_DIR "/") + file;
    // RTLD_NOW makes unresolved functions fail here, not at a later call.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        const char* error = ::dlerror();
        *problem = std::string("cannot load ") + what + ": " + (error != nullptr ? error : path);
        return nullptr;
    }
    using Entry = const void* (*)();
    auto function = reinterpret_cast<Entry>(::dlsym(module, entry));
    const void* table = function != nullptr ? function() : nullptr;
    if (table == nullptr) *problem = std::string("the module of ") + what + " (" + path + ") does not match this program";
    return table;
}

}  // namespace qmtool
