// The decoders as they stood before their line engine was made fast: the
// oracle of the differential target (element_oracle.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "decode/decoders.h"

namespace qm::oracle {

// Decodes coded bytes of compression type nCompress (1 MH, 2 MR, 3 MMR) into
// `out`, at most nLimitPixels pixels; the outcome as PageDecoder gives it.
DecodeOutcome Decode(int nCompress, int nWidth, std::uint64_t nLimitPixels, const std::uint8_t* pData,
                     std::size_t nSize, std::vector<std::uint8_t>& out);

}  // namespace qm::oracle
