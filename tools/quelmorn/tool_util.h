// File helpers of the quelmorn tool, built on the platform layer's streams.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qmtool {

using Bytes = std::vector<std::uint8_t>;

// Reads the whole file; false when it cannot be opened or read.
bool ReadWholeFile(const std::string& path, Bytes* out);
// Creates or empties the file and writes the bytes; false on any failure.
bool WriteWholeFile(const std::string& path, const Bytes& bytes);
// True when `text` ends with `suffix`, ignoring ASCII case.
bool EndsWithNoCase(const std::string& text, const std::string& suffix);

}  // namespace qmtool
