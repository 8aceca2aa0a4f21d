#include "pipeline/hide_dialog.h"

#include <mutex>

#include "exports/globals.h"
#include "quelmorn/quelmorn.h"
#include "stream/extra_string.h"

namespace qm {

namespace {
// Guards the poller's existence against SetWatch calls from other threads.
std::mutex g_csDialog;
}  // namespace

void PublishHideDialog(CHideDialog* pDialog) {
    std::lock_guard lock(g_csDialog);
    g_pHideDlg = pDialog;
}

void SetWatch(int bOn) {
    std::lock_guard lock(g_csDialog);
    if (CHideDialog* dialog = g_pHideDlg.load()) dialog->SetWatch(bOn);
}

bool WaitForHideDialog(DWORD milliseconds) {
    const DWORD start = GetTickCount();
    while (g_pHideDlg.load() == nullptr) {
        if (GetTickCount() - start >= milliseconds) return false;
        Sleep(kPollPeriodMs);
    }
    return true;
}

CHideDialog::CHideDialog() = default;

CHideDialog::~CHideDialog() = default;

BOOL CHideDialog::OnInitDialog() {
    g_bAppend = 0;
    m_nTimer = kPollTimerId;
    return 1;
}

BOOL CHideDialog::DestroyWindow() {
    m_nTimer = 0;
    return 1;
}

void CHideDialog::SetWatch(int bOn) {
    m_bWatch = bOn;
    if (bOn == 0) m_bTiming = 0;
}

int CHideDialog::IsUniform(const std::uint8_t* pData, int nCount) {
    for (int i = 1; i < nCount; ++i) {
        if (pData[i] != pData[0]) return 0;
    }
    return 1;
}

void CHideDialog::QuietTick() {
    if (m_bWatch.load() == 0) return;
    if (m_bTiming.load() == 0) {
        m_timeQuietStart = platform::CurrentTime();
        m_bTiming = 1;
        return;
    }
    if (platform::CurrentTime() - m_timeQuietStart.load() > m_spanTimeout) {
        if (HWND progress = g_hDSWnd.load()) PostMessageA(progress, QM_MSG_TIMEOUT, 0, 0);
        ResetImageData();
        // The records of pages whose data stopped coming go with them: the
        // next page would otherwise be decoded with a thrown-away page's record.
        g_lstPage.RemoveAll();
        // A record cut off when the device went quiet is stale: were it kept,
        // whatever the device sends next would be taken as its missing bytes,
        // and replies would wait behind it until its length was made up.
        m_pBuffer.reset();
        g_bAppend = 0;
        SetWatch(0);
    }
}

void CHideDialog::OnTimer(UINT /*nIDEvent*/) {
    if (m_bInTick || m_nTimer == 0) return;
    m_bInTick = true;
    struct TickEnd {
        bool& flag;
        ~TickEnd() { flag = false; }
    } tickEnd{m_bInTick};

    DWORD read = 0;
    EnterCriticalSection(&g_csPort);
    ReadFile(g_hPort.load(), g_readBuf, kReadBufferSize, &read, nullptr);
    LeaveCriticalSection(&g_csPort);
    // A device reporting more than was asked for is not believed.
    m_dwRead = read <= static_cast<DWORD>(kReadBufferSize) ? read : 0;

    if (g_fileData.IsOpen()) g_fileData.Write(g_readBuf, m_dwRead);
    if (m_dwRead == 0) {
        QuietTick();
        return;
    }

    const bool gotRecord = ParseChunk(g_readBuf, m_dwRead);
    if (m_bWatch.load() == 1) {
        if (gotRecord) {
            m_bTiming = 0;
        } else {
            QuietTick();
        }
    }
}

bool CHideDialog::ParseChunk(const std::uint8_t* pData, DWORD nCount) {
    const bool uniform = IsUniform(pData, static_cast<int>(nCount)) == 1;
    // A rest that already holds a whole record's length of bytes from its
    // start marker on has all the bytes that record can take: equal bytes
    // arriving now are fill, and keeping them would let a device sending
    // nothing but fill grow the rest without end.
    if (uniform && g_bAppend == 1 && m_pBuffer && m_pBuffer->m_nLength >= kMaxRecordLength) return false;
    auto chunk = std::make_unique<CExtraString>(static_cast<int>(nCount));
    chunk->CopyIn(pData);
    // Equal bytes may be idle fill or record bytes; the parser decides.
    if (uniform) chunk->MarkUniform();
    if (g_bAppend == 1 && m_pBuffer) {
        m_pBuffer->Append(*chunk);
        chunk.reset();
    } else {
        m_pBuffer = std::move(chunk);
    }
    m_pBuffer->Parse();
    const bool gotRecord = m_pBuffer->m_bGotRecord == 1;
    if (m_pBuffer->m_bDone == 1) m_pBuffer.reset();
    return gotRecord;
}

}  // namespace qm
