#include "resources/resources.h"

namespace qm {

HMODULE RegisterResources() {
    // The job frame and record marks are no language texts: one form for all.
    // The two messages are in English, and in Japanese for Japanese users.
    static const HMODULE module = platform::RegisterModule(kModuleName,
                                                           {
                                                               {IDS_JOB_PREFIX, "%-12345X@PJL"},
                                                               {IDS_JOB_SUFFIX, "%-12345X"},
                                                               {IDS_RECORD_START, "%-123S"},
                                                               {IDS_RECORD_END, "%-456S"},
                                                               {IDS_DECODE_FAILED, "Decoding failed."},
                                                               {IDS_ERROR_CAPTION, "Error message"},
                                                           },
                                                           {
                                                               {IDS_DECODE_FAILED, "デコードに失敗しました。"},
                                                               {IDS_ERROR_CAPTION, "エラーメッセージ"},
                                                           });
    return module;
}

// The module exists from load on, as a resource-only lookup would find it.
namespace {
const HMODULE g_registeredAtLoad = RegisterResources();
}

}  // namespace qm
