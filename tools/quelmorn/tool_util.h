// Small text helpers of the quelmorn tool.
#pragma once

#include <string>

namespace qmtool {

// True when `text` ends with `suffix`, ignoring ASCII case.
bool EndsWithNoCase(const std::string& text, const std::string& suffix);

// Text from the device made safe to print: control characters (and DEL) as
// \xNN and the backslash doubled, so that no escape sequence or line break of
// the device reaches the terminal or forges a line of output.
std::string EscapeControls(const std::string& text);

}  // namespace qmtool
