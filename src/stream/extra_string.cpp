#include "stream/extra_string.h"

#include <cstring>

#include "exports/globals.h"
#include "resources/resources.h"
#include "stream/data_block.h"

namespace qm {

namespace {

constexpr int kMarkerBuffer = 128;
constexpr int kImagePacket = 8645;

// Record trace: the code, and for an image data packet its sequence number,
// each as two bytes, low byte first. A failed write never stops the parse.
void TraceRecord(const CDataBlock& block) {
    if (!g_fileDataID.IsOpen()) return;
    std::uint8_t trace[4];
    std::size_t n = 0;
    trace[n++] = static_cast<std::uint8_t>(block.m_nCode & 0xFF);
    trace[n++] = static_cast<std::uint8_t>((block.m_nCode >> 8) & 0xFF);
    if (block.m_nCode == kImagePacket) {
        const int sequence = block.WordAt(2);
        trace[n++] = static_cast<std::uint8_t>(sequence & 0xFF);
        trace[n++] = static_cast<std::uint8_t>((sequence >> 8) & 0xFF);
    }
    g_fileDataID.Write(trace, n);
}

}  // namespace

CExtraString::CExtraString(int nLength)
    : m_pData(new std::uint8_t[static_cast<std::size_t>(nLength)]), m_nLength(nLength) {}

void CExtraString::CopyIn(const std::uint8_t* pSource) {
    if (m_nLength > 0) std::memcpy(m_pData.get(), pSource, static_cast<std::size_t>(m_nLength));
}

void CExtraString::Append(CExtraString& other) {
    const int total = m_nLength + other.m_nLength;
    std::unique_ptr<std::uint8_t[]> joined(new std::uint8_t[static_cast<std::size_t>(total)]);
    if (m_nLength > 0) std::memcpy(joined.get(), m_pData.get(), static_cast<std::size_t>(m_nLength));
    if (other.m_nLength > 0) {
        std::memcpy(joined.get() + m_nLength, other.m_pData.get(),
                    static_cast<std::size_t>(other.m_nLength));
    }
    m_pData = std::move(joined);
    m_nCur = 0;
    m_nLength = total;
    other.m_bDone = 1;
}

void CExtraString::Compact() {
    const int consumed = m_nCur;
    if (m_nCur >= m_nLength) return;
    if (consumed == 0) return;
    const int rest = m_nLength - consumed;
    std::unique_ptr<std::uint8_t[]> kept(new std::uint8_t[static_cast<std::size_t>(rest)]);
    std::memcpy(kept.get(), m_pData.get() + consumed, static_cast<std::size_t>(rest));
    m_pData = std::move(kept);
    m_nCur = 0;
    m_nLength = rest;
    m_bDone = 0;
    m_bPartial = 0;
}

int CExtraString::FindMark(int nStart, const char* pMark, int nMarkLength) {
    m_bPartial = 0;
    int candidate = nStart;
    int matched = 0;
    while (candidate < m_nLength) {
        if (m_pData[static_cast<std::size_t>(candidate + matched)] ==
            static_cast<std::uint8_t>(pMark[matched])) {
            ++matched;
            if (matched == nMarkLength) return candidate;
            if (candidate + matched >= m_nLength) {
                m_bPartial = 1;
                return candidate;
            }
        } else {
            candidate += matched > 0 ? matched : 1;
            matched = 0;
        }
    }
    return -1;
}

bool CExtraString::MatchMark(int nPos, const char* pMark, int nMarkLength) const {
    if (nPos < 0 || nPos + nMarkLength > m_nLength) return false;
    return std::memcmp(m_pData.get() + nPos, pMark, static_cast<std::size_t>(nMarkLength)) == 0;
}

std::uint16_t CExtraString::ReadWord(int nPos) const {
    return static_cast<std::uint16_t>(m_pData[static_cast<std::size_t>(nPos)] * 256 +
                                      m_pData[static_cast<std::size_t>(nPos) + 1]);
}

void CExtraString::KeepRest(int nPos) {
    m_nCur = nPos;
    Compact();
    g_bAppend = 1;
    m_bDone = 0;
}

void CExtraString::Parse() {
    m_bGotRecord = 0;
    char start[kMarkerBuffer] = {};
    char end[kMarkerBuffer] = {};
    LoadStringA(g_hInstance, IDS_RECORD_START, start, kMarkerBuffer);
    LoadStringA(g_hInstance, IDS_RECORD_END, end, kMarkerBuffer);
    const int startLength = static_cast<int>(std::strlen(start));
    const int endLength = static_cast<int>(std::strlen(end));
    if (startLength == 0 || endLength == 0) {
        // Without the markers nothing can be recognised; drop the chunk.
        g_bAppend = 0;
        m_bDone = 1;
        return;
    }

    for (;;) {
        if (m_nCur >= m_nLength) {
            g_bAppend = 0;
            m_bDone = 1;
            return;
        }
        const int mark = FindMark(m_nCur, start, startLength);
        if (mark < 0) {
            g_bAppend = 0;
            m_bDone = 1;
            return;
        }
        if (m_bPartial) {
            KeepRest(mark);
            return;
        }
        m_nCur = mark;
        if (m_nCur + startLength + 6 >= m_nLength) {
            KeepRest(m_nCur);
            return;
        }
        const int recordLength = ReadWord(m_nCur + startLength + 4);
        if (m_nCur + recordLength > m_nLength) {
            KeepRest(m_nCur);
            return;
        }
        // A length below the fixed part of a frame cannot be a record: skip
        // its start marker like a frame whose end marker does not match.
        if (recordLength < startLength + endLength + 8 ||
            !MatchMark(m_nCur + recordLength - endLength, end, endLength)) {
            m_nCur += startLength;
            continue;
        }
        const int code = ReadWord(m_nCur + startLength);
        const int value = ReadWord(m_nCur + startLength + 2);
        const int dataLength = recordLength - startLength - endLength - 8;
        auto block = std::make_unique<CDataBlock>(code, value, dataLength);
        block->CopyIn(m_pData.get() + m_nCur + startLength + 6);
        TraceRecord(*block);
        m_bGotRecord = 1;
        if (HandleRecord(block) != 0 && block) {
            if (auto dropped = g_lstResponse.AddTailBounded(std::move(block), kMaxQueuedReplies)) {
                platform::DebugTrace("reply list full: unclaimed reply %d dropped\n", dropped->m_nCode);
            }
        }
        m_nCur += recordLength;
    }
}

}  // namespace qm
