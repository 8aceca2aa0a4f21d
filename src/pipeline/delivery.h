// Page decode and delivery: a finished page file is decoded, written as a BMP
// and handed to the host, through WaitForBmp and the next-page handshake for a
// page of a transfer, or by the preview message for a preview page.
#pragma once

#include <memory>

#include "base/connection_state.h"
#include "base/page_info.h"
#include "quelmorn/system.h"

namespace qm {

// Runs on the port thread after a page's last packet, with pagePath naming
// the closed page file and record the page's record (null when none was
// waiting); from the call on the page file is its own.
void DeliverPage(ConnectionState& connection, const char* pagePath, std::unique_ptr<PageInfo> record);

// Decodes the page file named by *ppPath with the page's record; on success
// *ppPath names the BMP (a malloc'ed buffer the caller frees) and the result
// is 1. 0 when the page cannot be decoded: there is no record (the path is
// unchanged), or its coding names no decoder (the page file is gone and
// *ppPath is null).
int DecodeNextPage(ConnectionState& connection, std::unique_ptr<PageInfo> page, char** ppPath);

// A path block: a movable, zero-initialised block of the path's length plus
// one, holding the zero-terminated path. Null when memory cannot be had.
HGLOBAL MakePathBlock(const char* path);

// Frees a path block that was never handed to the host, with the BMP it names.
void DiscardPathBlock(HGLOBAL block);

}  // namespace qm
