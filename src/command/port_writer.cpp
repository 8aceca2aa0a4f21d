/*
 * Sends finished jobs to the port and notes each write in the trace log. A job passes two gates
 * first: the device must answer an ID query, then no unpaused printer on the port may have jobs
 * waiting. The ID query takes and releases csPort by itself, so another thread can use the port
 * between the query and the write. A refusal at either gate goes through the same closing steps as
 * a failed write.
 */
#include "command/port_writer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace qm {

namespace {

constexpr int kLogScratchSize = 128;
constexpr DWORD kDeviceIdSize = 200;
constexpr int kPrinterTries = 10;
constexpr DWORD kPrinterRetryMs = 10;

}  // namespace

void WriteLog(const char* text) {
    platform::File log;
    if (!log.Open(kTraceLogPath, platform::OpenMode::Append)) return;
    log.Write(text, std::strlen(text));
    log.Close();
}

int IsDeviceReady(ConnectionState& connection, HANDLE hPort) {
    if (hPort == INVALID_HANDLE_VALUE) return 0;
    std::uint8_t answer[kDeviceIdSize];
    DWORD returned = 0;
    BOOL ok = 0;
    {
        std::lock_guard lock(connection.csPort);
        ok = DeviceIoControl(hPort, IOCTL_PAR_QUERY_DEVICE_ID, nullptr, 0, answer, kDeviceIdSize, &returned,
                             nullptr);
    }
    return (ok && returned > 0) ? 1 : 0;
}

int IsPrinterBusy() {
    DWORD needed = 0;
    DWORD count = 0;
    // With no buffer the call only reports, in needed, how many bytes the list takes.
    EnumPrintersA(PRINTER_ENUM_LOCAL, nullptr, 2, nullptr, 0, &needed, &count);

    std::vector<BYTE> block(needed, 0);
    bool got = false;
    for (int attempt = 0; attempt < kPrinterTries; ++attempt) {
        got = EnumPrintersA(PRINTER_ENUM_LOCAL, nullptr, 2, block.data(), needed, &needed,
                            &count) != 0;
        // The pause comes before the test of got, so a success at the first try costs 10 ms too;
        // ten failures cost about 100 ms and count as not busy.
        Sleep(kPrinterRetryMs);
        if (got) break;
    }
    if (!got) return 0;
    // A successful answer may still report more entries than the block holds
    // if the printers changed between the calls; never read past the block.
    const std::size_t fits = block.size() / sizeof(PRINTER_INFO_2A);
    const auto* entries = reinterpret_cast<const PRINTER_INFO_2A*>(block.data());
    for (std::size_t i = 0; i < count && i < fits; ++i) {
        const PRINTER_INFO_2A& p = entries[i];
        if (p.cJobs > 0 && p.Status != PRINTER_STATUS_PAUSED && p.pPortName != nullptr &&
            std::strcmp(p.pPortName, "LPT1:") == 0) {
            return 1;
        }
    }
    return 0;
}

int WritePort(ConnectionState& connection, HANDLE hPort, std::uint8_t* pJob, const int* pnLength) {
    int result = kWriteOk;
    if (IsDeviceReady(connection, hPort) == 0) {
        result = kWriteFailed;
    } else if (IsPrinterBusy() == 1) {
        result = kPrinterBusy;
    } else {
        const int length = *pnLength;
        // The job goes to the log as text before it goes to the device.
        char scratch[kLogScratchSize] = {};
        // At most 127 bytes go into the zeroed buffer, so the text stays terminated: of a 300-byte
        // job the log gets no more than the first 127.
        std::memcpy(scratch, pJob,
                    static_cast<std::size_t>(length < kLogScratchSize - 1 ? length
                                                                           : kLogScratchSize - 1));
        const DWORD start = GetTickCount();
        WriteLog(scratch);

        {
            std::lock_guard lock(connection.csPort);
            DWORD written = 0;
            if (!WriteFile(hPort, pJob, static_cast<DWORD>(length), &written, nullptr)) {
                result = kWriteFailed;
            }
            // Taken inside the lock, the pause keeps other users of csPort out for 200 ms after
            // each write, and it counts in UseTime.
            Sleep(kWritePauseMs);
        }

        char line[64];
        std::snprintf(line, sizeof line, "UseTime = %d\r\n",
                      static_cast<int>(GetTickCount() - start));
        WriteLog(line);
    }
    if (result != kWriteOk) PostMessageA(connection.hWnd.load(), WM_CLOSE, 0, 0);
    std::free(pJob);
    return result;
}

}  // namespace qm
