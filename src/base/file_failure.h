// Telling the host that a local file of a page could not be made, written or
// read.
#pragma once

#include "quelmorn/system.h"

namespace qm {

// Caption of the library's own message boxes.
inline constexpr const char* kApplicationTitle = "quelmorn";

// Shows "Cannot <verb> <path>: <reason>" in a message box, the reason being
// the system's text for `error`, or `otherwise` when error is 0. The page is
// lost; the caller makes sure it is never handed over.
void ReportFileFailure(const char* verb, const char* path, int error, const char* otherwise = nullptr);

// The temporary directory (with its trailing slash) into `dir`, and its
// length, when the library's files ("IMD0000.tmp") still fit the path bound
// behind it; else 0, and with `report` the failure shown, naming the directory
// and TMPDIR, which sets it.
DWORD GetTempPathForFiles(char (&dir)[MAX_PATH], bool report);

}  // namespace qm
