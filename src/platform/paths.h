// Directory settings shared by the file and temporary-file calls (the
// temporary and trace directory calls on both systems).
#pragma once

#include <string>

namespace qm::platform::detail {

// The temporary directory without a trailing '/': the override, else $TMPDIR,
// else /tmp.
std::string BaseTempDirectory();
// The connection's private directory while it has one, else the above.
std::string TempDirectory();

// Opens `name` (no '/') in the trace directory, relative to the directory's
// handle and never through a link; -1 with errno set.
int OpenInTraceDirectory(const std::string& name, int flags, unsigned mode);
bool ExistsInTraceDirectory(const std::string& name);

// The errno the write-fault test hook chooses for a file (0: none).
int InjectedWriteFault(const std::string& path);
// Whether a path names a trace file: "c:\name" (any case; on Windows, where
// every path may start so, a plain name right in "c:\").
bool IsTracePath(const char* path);

}  // namespace qm::platform::detail
