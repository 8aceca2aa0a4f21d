// The poller: the only reader of the device. Every 10 ms tick on the port
// thread reads what the device has sent (at most 5000 bytes), traces the raw
// bytes, feeds the receive buffer and the parser, hands each record the parser
// completed to the record handler, queues the replies for the commands and
// passes each completed page on to the delivery. It also runs the data
// watchdog, which reports a quiet spell of more than 20 s while records are
// expected.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/connection_state.h"
#include "stream/record_handler.h"
#include "quelmorn/system.h"

namespace qm {

class CExtraString;

inline constexpr int kReadBufferSize = 5000;

class CHideDialog {
public:
    explicit CHideDialog(ConnectionState& connection);
    virtual ~CHideDialog();
    CHideDialog(const CHideDialog&) = delete;
    CHideDialog& operator=(const CHideDialog&) = delete;

    // Starts the ticks: bAppend := 0, timer 101 every 10 ms.
    BOOL OnInitDialog();
    // One tick. Ticks never nest: a tick started while one runs returns at once.
    void OnTimer(UINT nIDEvent);
    // Joins a chunk read from the device to the kept rest, parses it and hands
    // on what it completed; true when at least one whole record came in.
    bool ParseChunk(const std::uint8_t* pData, DWORD nCount);
    // One record the parser completed: to the record handler; a reply to the
    // reply list; a completed page to the delivery.
    void HandOn(std::unique_ptr<CDataBlock> record);
    // Passes a page the record handler completed on to the delivery.
    void PassOn(CompletedPage& page);
    // Arms (1) or disarms (0) the data watchdog; disarming ends a quiet spell.
    void SetWatch(int bOn);
    // Stops the ticks.
    BOOL DestroyWindow();

    // 1 when all nCount bytes equal the first (also for 0 or 1 bytes).
    static int IsUniform(const std::uint8_t* pData, int nCount);

    ConnectionState& m_connection;
    // The watchdog's state lives with the connection, where commands reach it.
    std::atomic<int>& m_bWatch;
    std::atomic<int>& m_bTiming;
    std::atomic<std::int64_t>& m_timeQuietStart;
    const std::int64_t m_spanTimeout = 20;  // seconds
    DWORD m_dwRead = 0;
    std::unique_ptr<CExtraString> m_pBuffer;
    UINT m_nTimer = 0;
    std::uint8_t m_readBuf[kReadBufferSize] = {};

private:
    void QuietTick();
    bool m_bInTick = false;
};

inline constexpr UINT kPollTimerId = 101;
inline constexpr int kPollPeriodMs = 10;

// Publishes the poller (or null) to the connection's watchdog; the port
// thread calls it when it creates and before it deletes the poller.
void PublishHideDialog(ConnectionState& connection, CHideDialog* pDialog);

}  // namespace qm
