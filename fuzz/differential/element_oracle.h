// The decoders as they stood before their line engine was made fast: the
// oracle of the differential target (element_oracle.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quelmorn/decoder.h"

namespace qm::oracle {

// Decodes coded bytes of the page's coding into `out` (emptied first), at
// most the pixels the page's record allows; the outcome as the library's
// decoder gives it.
decoder::Outcome Decode(const decoder::PageRecord& page, const std::uint8_t* data, std::size_t size,
                        std::vector<std::uint8_t>& out);

}  // namespace qm::oracle
