// The process-wide setting every fuzz target runs in: private temporary and
// trace directories, the library's string table, a clock whose Sleep returns
// at once (virtual time), message boxes and debug trace lines swallowed.
#pragma once

#include <string>
#include <vector>

namespace qm::fuzz {

// Sets everything up once per process; later calls do nothing.
void InitEnvironment();

const std::string& TempDir();

// Names of the files now in the temporary directory.
std::vector<std::string> TempFiles();

// Aborts (a finding) when any file is left in the temporary directory, after
// removing them so that the next input starts clean.
void ExpectNoTempFiles(const char* where);

// Aborts with a message: a finding that no sanitizer reports by itself.
[[noreturn]] void Finding(const char* what);

}  // namespace qm::fuzz
