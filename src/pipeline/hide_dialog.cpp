#include "pipeline/hide_dialog.h"

#include <mutex>

#include "pipeline/delivery.h"
#include "quelmorn/quelmorn.h"
#include "stream/extra_string.h"
#include "stream/record_handler.h"

namespace qm {

void PublishHideDialog(ConnectionState& connection, CHideDialog* pDialog) {
    connection.watchdog.Attach(pDialog);
}

CHideDialog::CHideDialog(ConnectionState& connection)
    : m_connection(connection),
      m_bWatch(connection.watchdog.bWatch),
      m_bTiming(connection.watchdog.bTiming),
      m_timeQuietStart(connection.watchdog.timeQuietStart) {}

CHideDialog::~CHideDialog() = default;

BOOL CHideDialog::OnInitDialog() {
    m_connection.bAppend = 0;
    m_nTimer = kPollTimerId;
    return 1;
}

BOOL CHideDialog::DestroyWindow() {
    m_nTimer = 0;
    return 1;
}

void CHideDialog::SetWatch(int bOn) { m_connection.watchdog.SetOwn(bOn); }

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
        if (HWND progress = m_connection.hDSWnd.load()) PostMessageA(progress, QM_MSG_TIMEOUT, 0, 0);
        m_connection.ResetImageData();
        // The records of pages whose data stopped coming go with them: the
        // next page would otherwise be decoded with a thrown-away page's record.
        m_connection.lstPage.RemoveAll();
        // A record cut off when the device went quiet is stale: were it kept,
        // whatever the device sends next would be taken as its missing bytes,
        // and replies would wait behind it until its length was made up.
        m_pBuffer.reset();
        m_connection.bAppend = 0;
        m_connection.watchdog.Set(0);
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
    {
        std::lock_guard lock(m_connection.csPort);
        ReadFile(m_connection.hPort.load(), m_readBuf, kReadBufferSize, &read, nullptr);
    }
    // A device reporting more than was asked for is not believed.
    m_dwRead = read <= static_cast<DWORD>(kReadBufferSize) ? read : 0;

    if (m_connection.fileData.IsOpen()) m_connection.fileData.Write(m_readBuf, m_dwRead);
    if (m_dwRead == 0) {
        QuietTick();
        return;
    }

    const bool gotRecord = ParseChunk(m_readBuf, m_dwRead);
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
    int& append = m_connection.bAppend;
    if (uniform && append == 1 && m_pBuffer && m_pBuffer->m_nLength >= kMaxRecordLength) return false;
    auto chunk = std::make_unique<CExtraString>(static_cast<int>(nCount));
    chunk->CopyIn(pData);
    // Equal bytes may be idle fill or record bytes; the parser decides.
    if (uniform) chunk->MarkUniform();
    if (append == 1 && m_pBuffer) {
        m_pBuffer->Append(*chunk);
        chunk.reset();
    } else {
        m_pBuffer = std::move(chunk);
    }
    m_pBuffer->Parse(m_connection);
    const bool gotRecord = m_pBuffer->m_bGotRecord == 1;
    std::vector<std::unique_ptr<CDataBlock>> records = m_pBuffer->TakeRecords();
    // A cut-off record stays in the buffer and the next read is joined to it.
    append = m_pBuffer->m_bDone == 1 ? 0 : 1;
    if (m_pBuffer->m_bDone == 1) m_pBuffer.reset();
    for (auto& record : records) HandOn(std::move(record));
    return gotRecord;
}

void CHideDialog::HandOn(std::unique_ptr<CDataBlock> record) {
    CompletedPage page;
    if (HandleRecord(m_connection, record, &page) != 0 && record) {
        if (auto dropped = m_connection.lstResponse.AddTailBounded(std::move(record), kMaxQueuedReplies)) {
            platform::DebugTrace("reply list full: unclaimed reply %d dropped\n", dropped->m_nCode);
        }
    }
    PassOn(page);
}

void CHideDialog::PassOn(CompletedPage& page) {
    if (!page.complete) return;
    PageHandOverStarts(m_connection);
    DeliverPage(m_connection, page.path, std::move(page.record));
    PageHandOverEnded(m_connection);
}

}  // namespace qm
