// Small text helpers of the quelmorn tool.
#pragma once

#include <string>

namespace qmtool {

// True when `text` ends with `suffix`, ignoring ASCII case.
bool EndsWithNoCase(const std::string& text, const std::string& suffix);

}  // namespace qmtool
