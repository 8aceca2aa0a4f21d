// Numbers in the records the host receives (CommandResult, message blocks) are
// in the machine's own byte order.
#pragma once

#include <cstdint>
#include <cstring>

namespace qm {

inline void PutHostWord(std::uint8_t* p, int value) {
    const auto word = static_cast<std::uint16_t>(value);
    std::memcpy(p, &word, sizeof word);
}

inline void PutHostDword(std::uint8_t* p, int value) {
    const auto dword = static_cast<std::uint32_t>(value);
    std::memcpy(p, &dword, sizeof dword);
}

}  // namespace qm
