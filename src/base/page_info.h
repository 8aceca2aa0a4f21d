// The page record: what the device announced about one page, queued on the
// connection's page list until the page's data is complete and it is decoded.
#pragma once

#include <cstdint>

namespace qm {

struct PageInfo {
    std::uint16_t wInfo0 = 0;  // word 0, passed through
    int nInfo1 = 0;            // word 1, passed through
    int nCompress = 0;         // 1 MH, 2 MR, 3 MMR
    int nDataSize = 0;         // announced data size (word 7)
    int nResolution = 0;       // 0..3: 200, 300, 400, 600 dpi
    int nWidth = 0;            // pixels per line
    int nHeight = 0;           // lines
};

}  // namespace qm
