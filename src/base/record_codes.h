// The codes of the device's records: replies to commands and the records of
// the scan data flow. Defined here once for the command set, the record
// handler and the parser's trace.
#pragma once

namespace qm {

enum RecordCode : int {
    kVersionReply = 1,
    kCodeTwo = 2,               // read nothing of; consumed while image data is expected
    kScanStatus = 8448,         // 0x2100
    kDeviceNotice = 8449,       // 0x2101
    kStartReply = 8576,         // 0x2180
    kTreatErrorReply = 8577,    // 0x2181
    kFileStartReply = 8578,     // 0x2182
    kCancelReply = 8581,        // 0x2185
    kDelReply = 8582,           // 0x2186
    kBoxInfoReply = 8641,       // 0x21C1
    kFileInfo = 8642,           // 0x21C2: also the FILEINFO, FILESTART and PAGESTART reply
    kPageInfo = 8643,           // 0x21C3
    kPageStartReply = 8644,     // 0x21C4
    kImagePacket = 8645,        // 0x21C5
    kGetNameReply = 8648,       // 0x21C8
    kAllBoxInfoReply = 8649,    // 0x21C9
};

// The packet flag of a page's last image data packet.
inline constexpr int kLastPacketFlag = 3;

}  // namespace qm
