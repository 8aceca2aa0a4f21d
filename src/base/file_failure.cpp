/*
 * Reports a failed page file three ways: to the debug trace, as a library report and in a message
 * box.
 */
#include "base/file_failure.h"

#include <cstring>
#include <string>

#include "quelmorn/system.h"

namespace qm {

void ReportFileFailure(const char* verb, const char* path, int error, const char* otherwise) {
    const char* reason = error != 0 ? std::strerror(error) : (otherwise != nullptr ? otherwise : "unknown error");
    std::string text = std::string("Cannot ") + verb + " " + (path != nullptr ? path : "") + ": " + reason;
    platform::DebugTrace("%s: page lost\n", text.c_str());
    platform::LibraryReport report;
    report.kind = platform::LibraryReport::Kind::kFileFailed;
    report.path = path != nullptr ? path : "";
    report.error = error;
    // The report carries the text only when no error number can explain the failure.
    if (error == 0) report.reason = reason;
    platform::Report(report);
    MessageBoxA(nullptr, text.c_str(), kApplicationTitle, MB_OK);
}

}  // namespace qm
