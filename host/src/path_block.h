// The library's path blocks (global memory holding a BMP's path), inside the
// host layer.
#pragma once

#include <string>

#include "quelmorn/platform.h"

namespace qm::host {

// The path in a path block ("" when there is none), the block freed.
std::string TakePathBlock(HGLOBAL block);
// Frees a path block together with the file it names.
void DiscardPathBlock(HGLOBAL block);

}  // namespace qm::host
