// Subcommands of the quelmorn tool. Each lives in its own cmd_*.cpp file and
// takes the arguments after its name; it returns the process exit status:
// 0 done, 1 a file cannot be read or written, 2 a usage error.
#pragma once

#include <string>
#include <vector>

namespace qmtool {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFileError = 1;
inline constexpr int kExitUsage = 2;

int RunDecode(const std::vector<std::string>& args);
extern const char* const kDecodeUsage;

}  // namespace qmtool
