#include "stream/extra_string.h"

#include <algorithm>
#include <cstring>

#include "base/record_codes.h"
#include "resources/resources.h"

namespace qm {

namespace {

constexpr int kMarkerBuffer = 128;

// Record trace: the code, and for an image data packet its sequence number,
// each as two bytes, low byte first. A failed write never stops the parse.
void TraceRecord(const CDataBlock& block, platform::File& trace) {
    if (!trace.IsOpen()) return;
    std::uint8_t bytes[4];
    std::size_t n = 0;
    bytes[n++] = static_cast<std::uint8_t>(block.m_nCode & 0xFF);
    bytes[n++] = static_cast<std::uint8_t>((block.m_nCode >> 8) & 0xFF);
    if (block.m_nCode == kImagePacket) {
        const int sequence = block.WordAt(2);
        bytes[n++] = static_cast<std::uint8_t>(sequence & 0xFF);
        bytes[n++] = static_cast<std::uint8_t>((sequence >> 8) & 0xFF);
    }
    trace.Write(bytes, n);
}

// Position of the first marker at or after nStart in data[0, nLength), or -1;
// partial is set to 1 when the data ends inside what may be a marker's start.
int FindMarkIn(const std::uint8_t* pData, int nLength, int nStart, const char* pMark, int nMarkLength,
               int& partial) {
    partial = 0;
    int candidate = nStart;
    int matched = 0;
    while (candidate < nLength) {
        if (pData[candidate + matched] == static_cast<std::uint8_t>(pMark[matched])) {
            ++matched;
            if (matched == nMarkLength) return candidate;
            if (candidate + matched >= nLength) {
                partial = 1;
                return candidate;
            }
        } else {
            candidate += matched > 0 ? matched : 1;
            matched = 0;
        }
    }
    return -1;
}

std::uint16_t WordAt(const std::uint8_t* pData) {
    return static_cast<std::uint16_t>(pData[0] * 256 + pData[1]);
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
    for (const auto& [first, last] : other.m_uniform) m_uniform.emplace_back(first + m_nLength, last + m_nLength);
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
    std::vector<std::pair<int, int>> uniform;
    for (const auto& [first, last] : m_uniform) {
        if (last > consumed) uniform.emplace_back(first > consumed ? first - consumed : 0, last - consumed);
    }
    m_uniform = std::move(uniform);
}

void CExtraString::MarkUniform() {
    m_uniform.clear();
    if (m_nLength > 0) m_uniform.emplace_back(0, m_nLength);
}

bool CExtraString::UniformAfterCursor() const {
    return !m_uniform.empty() && m_uniform.back().second > m_nCur;
}

int CExtraString::FindMark(int nStart, const char* pMark, int nMarkLength) {
    return FindMarkIn(m_pData.get(), m_nLength, nStart, pMark, nMarkLength, m_bPartial);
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
    m_bDone = 0;
}

void CExtraString::HandOn(const std::uint8_t* pRecord, int nRecordLength, int nStartLength,
                          int nEndLength, platform::File& trace) {
    const int code = WordAt(pRecord + nStartLength);
    const int value = WordAt(pRecord + nStartLength + 2);
    const int dataLength = nRecordLength - nStartLength - nEndLength - 8;
    auto block = std::make_unique<CDataBlock>(code, value, dataLength);
    block->CopyIn(pRecord + nStartLength + 6);
    TraceRecord(*block, trace);
    m_bGotRecord = 1;
    m_records.push_back(std::move(block));
}

// One way of reading the bytes behind the cursor: all of them, or without the
// reads of equal bytes. Where its first record starts and whether it fits.
struct CExtraString::Reading {
    const std::uint8_t* data = nullptr;
    int length = 0;
    Fit fit = Fit::kNone;
    int pos = 0;           // the record's start marker in data
    int recordLength = 0;  // L, when the record fits
    int origin = 0;        // the start marker's position in the buffer

    void Judge(const char* pStart, int nStartLength, const char* pEnd, int nEndLength) {
        int partial = 0;
        pos = FindMarkIn(data, length, 0, pStart, nStartLength, partial);
        if (pos < 0) {
            fit = Fit::kNone;
            return;
        }
        if (partial != 0 || pos + nStartLength + 6 >= length) {
            fit = Fit::kIncomplete;
            return;
        }
        recordLength = WordAt(data + pos + nStartLength + 4);
        if (pos + recordLength > length) {
            fit = Fit::kIncomplete;
        } else if (recordLength < nStartLength + nEndLength + 8 ||
                   std::memcmp(data + pos + recordLength - nEndLength, pEnd,
                               static_cast<std::size_t>(nEndLength)) != 0) {
            fit = Fit::kFail;
        } else {
            fit = Fit::kPass;
        }
    }
};

bool CExtraString::WholeRecordFrom(const std::uint8_t* pData, int nLength, int nFrom, const char* pStart,
                                   int nStartLength, const char* pEnd, int nEndLength) {
    for (int from = nFrom; from < nLength;) {
        Reading behind;
        behind.data = pData + from;
        behind.length = nLength - from;
        behind.Judge(pStart, nStartLength, pEnd, nEndLength);
        if (behind.fit == Fit::kPass) return true;
        if (behind.fit == Fit::kNone) return false;
        from += behind.pos + 1;
    }
    return false;
}

// A read whose bytes are all equal may be idle fill, which a device sends
// even in the middle of a record, or record bytes (a run of white lines, a
// read of one byte). The record's length and end mark tell: the bytes behind
// the cursor are read twice, with those reads kept and with them dropped, and
// the reading whose end mark stands where its length says gives the record.
// A record that fits neither is skipped like any damaged record; while one
// reading still lacks bytes, the rest waits for the next read.
bool CExtraString::ParseStepWithUniformReads(const char* pStart, int nStartLength, const char* pEnd,
                                             int nEndLength, platform::File& trace) {
    Reading kept;
    kept.data = m_pData.get() + m_nCur;
    kept.length = m_nLength - m_nCur;
    kept.Judge(pStart, nStartLength, pEnd, nEndLength);
    kept.origin = m_nCur + kept.pos;

    std::vector<std::uint8_t> rest;
    std::vector<int> where;  // buffer position of each byte of rest
    rest.reserve(static_cast<std::size_t>(kept.length));
    where.reserve(static_cast<std::size_t>(kept.length));
    auto range = m_uniform.begin();
    for (int i = m_nCur; i < m_nLength; ++i) {
        while (range != m_uniform.end() && range->second <= i) ++range;
        if (range != m_uniform.end() && range->first <= i) continue;
        rest.push_back(m_pData[static_cast<std::size_t>(i)]);
        where.push_back(i);
    }
    Reading dropped;
    dropped.data = rest.data();
    dropped.length = static_cast<int>(rest.size());
    dropped.Judge(pStart, nStartLength, pEnd, nEndLength);
    if (dropped.fit != Fit::kNone) dropped.origin = where[static_cast<std::size_t>(dropped.pos)];

    int waitFrom = m_nLength;
    for (const Reading* r : {&kept, &dropped}) {
        if (r->fit == Fit::kIncomplete) waitFrom = std::min(waitFrom, r->origin);
    }
    const Reading* chosen = nullptr;
    for (const Reading* r : {&kept, &dropped}) {
        if (r->fit == Fit::kPass && r->origin <= waitFrom && (chosen == nullptr || r->origin < chosen->origin)) {
            chosen = r;
        }
    }
    if (chosen != nullptr) {
        HandOn(chosen->data + chosen->pos, chosen->recordLength, nStartLength, nEndLength, trace);
        m_nCur = chosen == &kept ? kept.origin + kept.recordLength
                                 : where[static_cast<std::size_t>(dropped.pos + dropped.recordLength - 1)] + 1;
        return true;
    }
    if (waitFrom < m_nLength) {
        // A whole record behind the one still waiting means that one was
        // damaged (a genuine record's own bytes would still be arriving):
        // skip it rather than hold the records behind it back.
        for (const Reading* r : {&kept, &dropped}) {
            if (r->fit != Fit::kIncomplete && r->fit != Fit::kFail) continue;
            if (WholeRecordFrom(r->data, r->length, r->pos + 1, pStart, nStartLength, pEnd, nEndLength)) {
                m_nCur = waitFrom + 1;
                return true;
            }
        }
        KeepRest(waitFrom);
        return false;
    }
    if (kept.fit == Fit::kNone && dropped.fit == Fit::kNone) {
        m_bDone = 1;
        return false;
    }
    // Both readings give a damaged record: skip the first start marker.
    int skip = m_nLength;
    for (const Reading* r : {&kept, &dropped}) {
        if (r->fit == Fit::kFail) skip = std::min(skip, r->origin);
    }
    m_nCur = skip + 1;
    return true;
}

void CExtraString::Parse(ConnectionState& connection) {
    m_bGotRecord = 0;
    platform::File& trace = connection.fileDataID;
    char start[kMarkerBuffer] = {};
    char end[kMarkerBuffer] = {};
    LoadStringA(connection.hInstance, IDS_RECORD_START, start, kMarkerBuffer);
    LoadStringA(connection.hInstance, IDS_RECORD_END, end, kMarkerBuffer);
    const int startLength = static_cast<int>(std::strlen(start));
    const int endLength = static_cast<int>(std::strlen(end));
    if (startLength == 0 || endLength == 0) {
        // Without the markers nothing can be recognised; drop the chunk.
        m_bDone = 1;
        return;
    }

    for (;;) {
        if (m_nCur >= m_nLength) {
            m_bDone = 1;
            return;
        }
        if (UniformAfterCursor()) {
            if (!ParseStepWithUniformReads(start, startLength, end, endLength, trace)) return;
            continue;
        }
        const int mark = FindMark(m_nCur, start, startLength);
        if (mark < 0) {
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
            // A whole record inside the bytes this one would take means its
            // length is false (line noise that looks like a start marker):
            // waiting for the bytes it names would swallow that record and
            // every reply behind it.
            if (WholeRecordFrom(m_pData.get(), m_nLength, m_nCur + startLength, start, startLength, end,
                                endLength)) {
                m_nCur += startLength;
                continue;
            }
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
        HandOn(m_pData.get() + m_nCur, recordLength, startLength, endLength, trace);
        m_nCur += recordLength;
    }
}

}  // namespace qm
