// The record handler: consumes the scan data flow (status, notices, file and
// page information, image data packets) and hands every other record back as
// a command's reply. Image data packets are written to one page file per
// page; a page's last packet completes the page, which the handler hands back
// with its page record for the poller to pass on to the delivery.
#pragma once

#include <memory>

#include "base/connection_state.h"
#include "base/data_block.h"
#include "base/page_info.h"

namespace qm {

// A page whose packets have all arrived: its closed page file and its page
// record (null when none was waiting).
struct CompletedPage {
    bool complete = false;
    char path[MAX_PATH] = {};
    std::unique_ptr<PageInfo> record;
};

// Consumes a record of the scan data flow (returns 0; the record is gone) or
// hands it back as a command's reply (returns 1; ownership stays with the
// caller). A page's last packet fills *page; the page file is then the
// caller's, and the caller brackets the page's hand-over with
// PageHandOverStarts and PageHandOverEnded.
int HandleRecord(ConnectionState& connection, std::unique_ptr<CDataBlock>& record, CompletedPage* page);

// Marks a completed page as being decoded and handed over.
void PageHandOverStarts(ConnectionState& connection);
// Ends a page's hand-over: its timing traced, the page state cleared.
void PageHandOverEnded(ConnectionState& connection);

}  // namespace qm
