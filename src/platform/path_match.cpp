// Paths matching a shell pattern, for a host that looks for its devices.
#include <glob.h>

#include <algorithm>

#include "quelmorn/platform.h"

namespace qm::platform {

std::vector<std::string> MatchingPaths(const std::string& pattern) {
    std::vector<std::string> paths;
    glob_t found{};
    if (glob(pattern.c_str(), GLOB_NOSORT, nullptr, &found) == 0) {
        for (std::size_t i = 0; i < found.gl_pathc; ++i) paths.emplace_back(found.gl_pathv[i]);
    }
    globfree(&found);
    std::sort(paths.begin(), paths.end());
    return paths;
}

}  // namespace qm::platform
