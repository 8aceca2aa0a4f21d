// A whole transfer: a 10-page MMR file sent by the emulated scanner, read by
// the port thread every 10 ms, parsed, reassembled, decoded and delivered as
// BMP files to a host that takes each page at once.
#pragma once

#include <cstddef>

namespace qmbench {

inline constexpr int kTransferPages = 10;

struct TransferResult {
    bool ok = false;
    double seconds = 0;          // from the FILESTART call to the last page taken
    double commandSeconds = 0;   // the FILESTART call itself (write, pause, reply)
    std::size_t bytesRead = 0;   // what the port thread read from the device
    std::size_t codedBytes = 0;  // the coded pages alone
    int pages = 0;
};

// Runs one transfer; the emulated scanner and the connection exist only for it.
TransferResult RunTransfer();

// The design limit of the reading side: 5000 bytes each 10 ms tick.
inline constexpr double kDesignBytesPerSecond = 5000.0 / 0.010;
// The pause the port writer makes after each write.
inline constexpr double kWritePauseSeconds = 0.200;

}  // namespace qmbench
