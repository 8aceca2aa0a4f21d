// The poller: the only reader of the device. Every 10 ms tick on the port
// thread reads what the device has sent (at most 5000 bytes), traces the raw
// bytes, feeds the receive buffer and the parser, and runs the data watchdog,
// which reports a quiet spell of more than 20 s while records are expected.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "quelmorn/system.h"

namespace qm {

class CExtraString;

class CHideDialog {
public:
    CHideDialog();
    virtual ~CHideDialog();
    CHideDialog(const CHideDialog&) = delete;
    CHideDialog& operator=(const CHideDialog&) = delete;

    // Starts the ticks: g_bAppend := 0, timer 101 every 10 ms.
    BOOL OnInitDialog();
    // One tick. Ticks never nest: a tick started while one runs returns at once.
    void OnTimer(UINT nIDEvent);
    // Joins a chunk read from the device to the kept rest and parses it;
    // true when at least one whole record came in.
    bool ParseChunk(const std::uint8_t* pData, DWORD nCount);
    // Arms (1) or disarms (0) the data watchdog; disarming ends a quiet spell.
    void SetWatch(int bOn);
    // Stops the ticks.
    BOOL DestroyWindow();

    // 1 when all nCount bytes equal the first (also for 0 or 1 bytes).
    static int IsUniform(const std::uint8_t* pData, int nCount);

    std::atomic<int> m_bWatch{0};
    std::atomic<int> m_bTiming{0};
    std::atomic<std::int64_t> m_timeQuietStart{0};
    const std::int64_t m_spanTimeout = 20;  // seconds
    DWORD m_dwRead = 0;
    std::unique_ptr<CExtraString> m_pBuffer;
    UINT m_nTimer = 0;

private:
    void QuietTick();
    bool m_bInTick = false;
};

inline constexpr UINT kPollTimerId = 101;
inline constexpr int kPollPeriodMs = 10;

// SetWatch on the poller of the open connection, when it exists. Safe to call
// from any thread, also while the port thread starts or ends.
void SetWatch(int bOn);

// Publishes the poller (or null) for SetWatch; the port thread calls it when
// it creates and before it deletes the poller.
void PublishHideDialog(CHideDialog* pDialog);

// Waits up to `milliseconds` for the poller to exist; true when it does.
bool WaitForHideDialog(DWORD milliseconds);

}  // namespace qm
