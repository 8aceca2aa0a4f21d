/*
 * Reads coded bytes in blocks and packs pixel runs into output bytes. WriteRun joins each run to
 * the pixels pending from the one before and passes completed bytes to PageOutput, which flushes
 * itself only when its buffer is full. The caller therefore has to call Flush after the last run.
 */
#include "decode/run_writer.h"

#include <cstring>

namespace qm {

bool CodedInput::Refill() {
    if (m_pFile == nullptr || m_bFailed) return false;
    m_nPos = 0;
    m_nLength = std::fread(m_aBuffer, 1, sizeof m_aBuffer, m_pFile);
    // Bytes read before an error are still delivered; the failure is recorded when a read brings
    // none.
    if (m_nLength == 0 && std::ferror(m_pFile)) m_bFailed = true;
    return m_nLength != 0;
}

void PageOutput::PutRepeated(int byte, long long count) {
    // Subtracting avoids the overflow that m_nWritten + count could cause near the largest limit.
    if (count > m_nLimit - m_nWritten) {
        count = m_nLimit - m_nWritten;
        m_bOverLimit = true;
    }
    m_nWritten += count > 0 ? count : 0;
    while (count > 0) {
        if (m_nUsed == sizeof m_aBuffer) Flush();
        std::size_t room = sizeof m_aBuffer - m_nUsed;
        std::size_t chunk = count < static_cast<long long>(room) ? static_cast<std::size_t>(count) : room;
        std::memset(m_aBuffer + m_nUsed, byte, chunk);
        m_nUsed += chunk;
        count -= static_cast<long long>(chunk);
    }
}

bool PageOutput::Flush() {
    if (m_nUsed != 0) {
        if (m_pFile == nullptr || m_bFailed ||
            std::fwrite(m_aBuffer, 1, m_nUsed, m_pFile) != m_nUsed)
            m_bFailed = true;
        // The buffer is emptied even after a failed write, so Put and PutRepeated find room again.
        m_nUsed = 0;
    }
    return !m_bFailed;
}

namespace {
// The k lowest bits set, k = 0..8.
inline int Mask(int k) { return 0xFF >> (8 - k); }
}  // namespace

void WriteRun(RunWriter& writer, int n, int bBlack) {
    if (n <= 0) return;  // a run of 0 pixels changes nothing
    int p = writer.nPendingBits;
    if (p + n < 8) {
        writer.nPendingByte = (writer.nPendingByte << n) | (bBlack ? Mask(n) : 0);
        writer.nPendingBits = p + n;
        return;
    }
    if (p > 0) {
        // With 3 pixels pending, a black run of 15 gives 5 to this byte, then one 0xFF, and leaves
        // 2 pending.
        const int f = 8 - p;
        writer.pOut->Put((writer.nPendingByte << f) | (bBlack ? Mask(f) : 0));
        n -= f;
    }
    writer.pOut->PutRepeated(bBlack ? 0xFF : 0x00, n / 8);
    p = n % 8;
    writer.nPendingBits = p;
    writer.nPendingByte = bBlack ? Mask(p) : 0;
}

}  // namespace qm
