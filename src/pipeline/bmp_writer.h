// Turns a decoded page file (packed 1-bit pixels, no header) into a 1-bit BMP
// under the same path.
#pragma once

#include "base/page_info.h"

namespace qm {

// Uses nWidth, nHeight and nResolution of the page's record (null: nothing is
// written) and the open mode (0 widens every row by 64 zero bytes). Returns the height written in the header, or
// -1 when the BMP could not be made; the decoded page file is then removed too,
// so no half-made page is ever handed over and no temporary file is left.
int WriteBmpFile(const char* pszPath, const PageInfo* page, int nOpenMode);

}  // namespace qm
