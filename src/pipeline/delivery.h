// Page decode and delivery: a finished page file is decoded, written as a BMP
// and handed to the host, through WaitForBmp and the next-page handshake for a
// page of a transfer, or by the preview message for a preview page.
#pragma once

#include "quelmorn/system.h"

namespace qm {

// Runs on the port thread after a page's last packet, with g_szImagePath
// naming the closed page file; from the call on the page file is its own.
void DeliverPage();

// Decodes the page file named by *ppPath with the next page record; on
// success *ppPath names the BMP (a malloc'ed buffer the caller frees) and the
// result is 1. 0 when no page record was waiting (the path is unchanged).
int DecodeNextPage(char** ppPath);

// 1 when the page in hand is a preview page or the last page of its file.
int BeLastImage();

// A path block: a movable, zero-initialised block of the path's length plus
// one, holding the zero-terminated path. Null when memory cannot be had.
HGLOBAL MakePathBlock(const char* path);

// Frees a path block that was never handed to the host, with the BMP it names.
void DiscardPathBlock(HGLOBAL block);
// Tells the host, through a message box, that a local file of a page could
// not be made, written or read: "Cannot <verb> <path>: <reason>", the reason
// being the system's text for `error`, or `otherwise` when error is 0. The
// page is lost; the caller makes sure it is never handed over.
void ReportFileFailure(const char* verb, const char* path, int error, const char* otherwise = nullptr);

}  // namespace qm
