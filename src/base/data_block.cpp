/*
 * Fills a record's data bytes and reads bounds-checked words from them.
 */
#include "base/data_block.h"

#include <cstring>

namespace qm {

void CDataBlock::CopyIn(const std::uint8_t* source) {
    if (m_nLength > 0) std::memcpy(m_pData.get(), source, static_cast<std::size_t>(m_nLength));
}

int CDataBlock::WordAt(int offset, int fallback) const {
    // With 4 data bytes, offset 2 still fits; offset 3 gives the fallback.
    if (offset < 0 || offset + 2 > m_nLength) return fallback;
    return m_pData[static_cast<std::size_t>(offset)] * 256 + m_pData[static_cast<std::size_t>(offset) + 1];
}

}  // namespace qm
