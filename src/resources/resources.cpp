#include "resources/resources.h"

namespace qm {

// Each row's number is the id resources.h gives its name.
#define QM_STRING(name, id, english, japanese) static_assert(name == id, #name " is not string " #id);
#include "resources/string_table.inc"
#undef QM_STRING

HMODULE RegisterResources() {
    // The neutral texts, and the Japanese ones for Japanese users.
    static const HMODULE module = platform::RegisterModule(kModuleName,
                                                           {
#define QM_STRING(name, id, english, japanese) {name, english},
#include "resources/string_table.inc"
#undef QM_STRING
                                                           },
                                                           {
#define QM_STRING(name, id, english, japanese) {name, japanese},
#include "resources/string_table.inc"
#undef QM_STRING
                                                           });
    return module;
}

// The module exists from load on, as a resource-only lookup would find it.
namespace {
const HMODULE g_registeredAtLoad = RegisterResources();
}

}  // namespace qm
