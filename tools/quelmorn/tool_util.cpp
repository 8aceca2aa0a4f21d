/*
 * Compares the tail of a text byte by byte, so "A.PDF" ends with ".pdf".
 */
#include "tool_util.h"

#include <cctype>

namespace qmtool {

bool EndsWithNoCase(const std::string& text, const std::string& suffix) {
    // Keeps the unsigned subtraction below from wrapping around.
    if (text.size() < suffix.size()) return false;
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        const auto a = static_cast<unsigned char>(text[text.size() - suffix.size() + i]);
        const auto b = static_cast<unsigned char>(suffix[i]);
        if (std::tolower(a) != std::tolower(b)) return false;
    }
    return true;
}

}  // namespace qmtool
