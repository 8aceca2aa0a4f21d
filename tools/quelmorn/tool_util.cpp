#include "tool_util.h"

#include <cctype>
#include <cstdio>

#include "quelmorn/platform.h"

namespace qmtool {

bool ReadWholeFile(const std::string& path, Bytes* out) {
    std::FILE* file = qm::platform::OpenStream(path.c_str(), qm::platform::OpenMode::Read);
    if (file == nullptr) return false;
    out->clear();
    unsigned char buffer[65536];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) out->insert(out->end(), buffer, buffer + got);
    const bool ok = std::ferror(file) == 0;
    std::fclose(file);
    return ok;
}

bool WriteWholeFile(const std::string& path, const Bytes& bytes) {
    std::FILE* file = qm::platform::OpenStream(path.c_str(), qm::platform::OpenMode::WriteTruncate);
    if (file == nullptr) return false;
    bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    if (std::fclose(file) != 0) ok = false;
    return ok;
}

bool EndsWithNoCase(const std::string& text, const std::string& suffix) {
    if (text.size() < suffix.size()) return false;
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        const auto a = static_cast<unsigned char>(text[text.size() - suffix.size() + i]);
        const auto b = static_cast<unsigned char>(suffix[i]);
        if (std::tolower(a) != std::tolower(b)) return false;
    }
    return true;
}

}  // namespace qmtool
