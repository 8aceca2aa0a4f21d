// The receive buffer: a chunk (or the unparsed rest of earlier chunks with the
// next one joined behind it) with a parse cursor, and the parser that cuts the
// device's framed records out of it.
//
// A record on the wire: "%-123S", code, value, length L (big-endian words; L
// counts the whole record), L - 20 data bytes, two bytes the parser ignores,
// "%-456S".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "base/connection_state.h"
#include "base/data_block.h"

namespace qm {

class CExtraString {
public:
    explicit CExtraString(int nLength);
    virtual ~CExtraString() = default;
    CExtraString(const CExtraString&) = delete;
    CExtraString& operator=(const CExtraString&) = delete;

    // Copies m_nLength bytes from pSource into the buffer.
    void CopyIn(const std::uint8_t* pSource);
    // Joins other's bytes behind this buffer's; the cursor goes back to the
    // first byte; other is marked done.
    void Append(CExtraString& other);
    // Drops the parsed bytes in front of the cursor.
    void Compact();
    // Marks the whole buffer as one read whose bytes were all equal: maybe
    // idle fill, maybe record bytes (see Parse).
    void MarkUniform();

    // Cuts every complete record out of the buffer (the record start and end
    // marks are the connection's strings), traces its code to the
    // connection's record trace and keeps it for TakeRecords; leaves a
    // cut-off record in the buffer (m_bDone 0: the next read is joined to
    // it) or marks the buffer used up (m_bDone 1).
    void Parse(ConnectionState& connection);
    // The records the last Parse completed, in the order they arrived.
    std::vector<std::unique_ptr<CDataBlock>> TakeRecords() { return std::move(m_records); }

    // Position of the first occurrence of the marker at or after nStart, or -1.
    // Sets m_bPartial when the data ends inside what may be a marker's start.
    int FindMark(int nStart, const char* pMark, int nMarkLength);
    // True when the whole end marker stands at nPos.
    bool MatchMark(int nPos, const char* pMark, int nMarkLength) const;
    // Big-endian word at nPos.
    std::uint16_t ReadWord(int nPos) const;

    int m_bGotRecord = 0;
    std::unique_ptr<std::uint8_t[]> m_pData;
    int m_nCur = 0;  // the parse cursor, as an offset into m_pData
    int m_nLength = 0;
    int m_bDone = 0;
    int m_bPartial = 0;
    // Byte ranges [first, second) of the buffer that came in reads whose
    // bytes were all equal, in order.
    std::vector<std::pair<int, int>> m_uniform;

private:
    enum class Fit { kNone, kIncomplete, kPass, kFail };
    struct Reading;
    void KeepRest(int nPos);
    // True when a whole, well-formed record starts in data[nFrom, nLength).
    static bool WholeRecordFrom(const std::uint8_t* pData, int nLength, int nFrom, const char* pStart,
                                int nStartLength, const char* pEnd, int nEndLength);
    bool UniformAfterCursor() const;
    // One step of the parse while reads of equal bytes lie behind the cursor;
    // false when the parse is over.
    bool ParseStepWithUniformReads(const char* pStart, int nStartLength, const char* pEnd,
                                   int nEndLength, platform::File& trace);
    void HandOn(const std::uint8_t* pRecord, int nRecordLength, int nStartLength, int nEndLength,
                platform::File& trace);

    std::vector<std::unique_ptr<CDataBlock>> m_records;
};

// The longest record the length field can announce.
inline constexpr int kMaxRecordLength = 65535;

// Replies nobody has claimed are kept up to this many on the reply list; a
// further one pushes out the oldest (traced). A command waits for one reply at
// a time, so only a device that sends what nobody asked for ever fills the
// list. With records of at most 65535 bytes the list holds at most about 2 MB.
inline constexpr std::size_t kMaxQueuedReplies = 32;

}  // namespace qm
