// The library's resources: its string table and the poller window template.
#pragma once

#include "quelmorn/system.h"

namespace qm {

// String ids of the library's string table.
enum StringId : UINT {
    IDS_JOB_PREFIX = 1,     // "%-12345X@PJL": opens a job (behind ESC)
    IDS_JOB_SUFFIX = 2,     // "%-12345X": closes a job (behind ESC)
    IDS_RECORD_START = 3,   // "%-123S": start marker of a device record
    IDS_RECORD_END = 4,     // "%-456S": end marker of a device record
    IDS_DECODE_FAILED = 5,  // the decode failure message
    IDS_ERROR_CAPTION = 7,  // caption of the open failure message boxes
};

inline constexpr const char* kModuleName = "quelmorn.dll";
inline constexpr const char* kFallbackModuleName = "vaskel.dll";

// The hidden poller window's template.
inline constexpr UINT IDD_HIDE_DIALOG = 2000;
inline constexpr const char* kHideDialogCaption = "HideDialog";

// Registers the library's module and string table with the platform (once per
// process) and returns its module handle.
HMODULE RegisterResources();

}  // namespace qm
