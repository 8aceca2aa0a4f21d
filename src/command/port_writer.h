// Writing jobs to the device, with its readiness and printer-busy checks, and
// the trace log.
#pragma once

#include <cstdint>

#include "base/connection_state.h"
#include "quelmorn/system.h"

namespace qm {

// Results of WritePort.
inline constexpr int kWriteOk = 0;
inline constexpr int kWriteFailed = 1;   // device not ready, or the write failed
inline constexpr int kPrinterBusy = 2;

// Writes one job to the device under the connection's port lock, after the device and
// printer checks; takes ownership of the job and frees it on every path.
// Anything but success posts WM_CLOSE to the host's main window.
int WritePort(ConnectionState& connection, HANDLE hPort, std::uint8_t* pJob, const int* pnLength);

// 1 when the device answers the device-ID query with at least one byte.
int IsDeviceReady(ConnectionState& connection, HANDLE hPort);

// 1 when a local printer on "LPT1:" has jobs waiting and is not paused.
int IsPrinterBusy();

// Appends text to the trace log "c:\twsrc1.log"; failures are ignored.
void WriteLog(const char* text);

inline constexpr const char* kTraceLogPath = "c:\\twsrc1.log";
inline constexpr int kWritePauseMs = 200;

}  // namespace qm
