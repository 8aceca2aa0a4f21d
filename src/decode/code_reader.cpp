/*
 * Decides where each run-length or mode code in the bit stream ends and which value it has.
 * CodeGatherer holds the rules, one bit at a time; BitReader applies them directly, while
 * MakeTable plays them through for every 14-bit sequence so that TableReader can look the
 * decisions up. Bytes reach both readers in blocks from a ByteSource through a ByteFeed, which
 * also records why the supply stopped. A table is built once per code kind, and building a mode
 * table also builds the two run tables of its coding.
 */
#include "decode/code_reader.h"

#include <cstring>
#include <memory>
#include <mutex>

#include "decode/code_tables.h"

namespace qm {

namespace {

constexpr CodeEntry Entry(CodeKind kind, int nLength, int nValue = 0) {
    return CodeEntry{static_cast<std::int16_t>(nValue), static_cast<std::uint8_t>(nLength),
                     static_cast<std::uint8_t>(kind)};
}

// No white run-length code has 2, 3, 10 or 13 bits.
bool WhiteSkips(int nLength) { return nLength == 2 || nLength == 3 || nLength == 10 || nLength == 13; }

// A run looked up by its index (code bits behind a leading 1).
CodeEntry Lookup(const RunLookupTables& tables, int bBlack, int nCode, int nLength) {
    const RunLookup* table = bBlack ? tables.aBlack : tables.aWhite;
    const int nSize = bBlack ? kBlackLookupSize : kWhiteLookupSize;
    // The index comes from the stream, so it is checked against the table size first; a miss only
    // asks for more bits.
    if (nCode >= nSize || !table[nCode].bValid) return Entry(kGoOn, nLength);
    return Entry(kMatch, nLength, table[nCode].nRun);
}

CodeEntry Search(const CodeList* list, int nCode, int nLength) {
    int nValue = 0;
    return SearchList(list, nCode, &nValue) ? Entry(kMatch, nLength, nValue) : Entry(kGoOn, nLength);
}

}  // namespace

// Looked-up codes start from 1 so that leading 0 bits count: 011 becomes 11 and 0011 becomes 19,
// where both would be 3 without it. List searches pick the list by length and can start from 0.
CodeGatherer::CodeGatherer(CodeSel sel)
    : m_sel(sel),
      m_nCode(sel == kSelMhWhite || sel == kSelMhBlack || sel == kSelMmrWhite || sel == kSelMmrBlack ? 1 : 0) {}

CodeEntry CodeGatherer::Step(int bit) {
    // T.6 mode codes go on through any number of 0 bits; stopping at 64 keeps the length within
    // the byte that Entry stores.
    if (m_nLength < 64) ++m_nLength;
    const int n = m_nLength;
    m_nCode = m_nCode * 2 + bit;
    switch (m_sel) {
        case kSelMhWhite:
        case kSelMhBlack: {
            const int bBlack = m_sel == kSelMhBlack;
            if (n == 1 || (!bBlack && WhiteSkips(n))) return Entry(kGoOn, n);
            if (n == 12 && m_nCode == 4096) return Entry(kFill, n);  // twelve 0 bits
            if (n == 14) return Entry(kInvalid, n);
            return Lookup(MhLookup(), bBlack, m_nCode, n);
        }
        case kSelMrWhite:
        case kSelMrBlack: {
            const int bBlack = m_sel == kSelMrBlack;
            if (n == 1 || (!bBlack && WhiteSkips(n))) return Entry(kGoOn, n);
            if (m_nCode == 0 && n >= 12) return Entry(kFill, n);
            if (n == 14) return Entry(kInvalid, n);
            return Search(bBlack ? g_mrCodes.apBlack[n] : g_mrCodes.apWhite[n], m_nCode, n);
        }
        case kSelMrMode:
            if (n == 2 || (n >= 5 && n <= 11 && n != 6 && n != 7)) return Entry(kGoOn, n);
            if (m_nCode == 0 && n >= 12) return Entry(kFill, n);
            if (n == 13) return Entry(kInvalid, n);
            return Search(g_mrCodes.apMode[n], m_nCode, n);
        case kSelMmrWhite:
        case kSelMmrBlack: {
            const int bBlack = m_sel == kSelMmrBlack;
            if (n == 1 || (!bBlack && WhiteSkips(n))) return Entry(kGoOn, n);
            // No fill is recognised for T.6 runs: twelve 0 bits are looked up like any others, and
            // bit 14 ends the attempt.
            if (n >= 14) return Entry(kInvalid, n);
            return Lookup(MmrLookup(), bBlack, m_nCode, n);
        }
        case kSelMmrMode:
            // 0 bits alone are skipped however many there are; they count
            // towards the length all the same.
            if (m_nCode == 0 || n == 2 || n == 5 || n == 8 || n == 9) return Entry(kGoOn, n);
            if (n >= 14) return Entry(kInvalid, n);
            return Search(g_mmrCodes.apMode[n], m_nCode, n);
        case kSelCount:
            break;
    }
    return Entry(kInvalid, n);
}

namespace {

// Walks every bit sequence from the gatherer's state; a decision at depth d
// fills every 14-bit index that starts with those d bits.
void FillFrom(CodeTable& table, const CodeGatherer& gatherer, std::uint32_t nPrefix, int nDepth) {
    for (std::uint32_t bit = 0; bit < 2; ++bit) {
        CodeGatherer next = gatherer;
        const CodeEntry entry = next.Step(static_cast<int>(bit));
        const std::uint32_t nBits = nPrefix | bit << nDepth;
        const int nNextDepth = nDepth + 1;
        if (entry.nKind != kGoOn) {
            // Indexes that share their low nNextDepth bits lie 1 << nNextDepth apart: a decision
            // after 3 bits steps by 8 and fills 2048 of the 16384 entries.
            for (std::uint32_t w = nBits; w <= kPeekMask; w += 1u << nNextDepth) table.aLong[w] = entry;
        } else if (nNextDepth == kPeekBits) {
            // Reached only for fourteen 0 bits of a T.6 mode code; every other path has decided by
            // bit 14.
            table.aLong[nBits] = Entry(kUndecided, kPeekBits);
        } else {
            FillFrom(table, next, nBits, nNextDepth);
        }
    }
}

std::unique_ptr<CodeTable> MakeTable(CodeSel sel) {
    auto table = std::make_unique<CodeTable>();
    FillFrom(*table, CodeGatherer(sel), 0, 0);
    // A decision within the first 8 bits does not depend on the bits after
    // them, so it can be read from those 8 bits alone.
    for (std::uint32_t w = 0; w <= kShortMask; ++w) {
        const CodeEntry entry = table->aLong[w];
        table->aShort[w] = entry.nKind == kMatch && entry.nLength <= kShortBits ? entry : CodeEntry{0, 0, 0};
    }
    if (sel == kSelMrMode || sel == kSelMmrMode) {
        // A decision within the bits after the first code does not depend on
        // the bits after them either.
        for (std::uint32_t w = 0; w <= kPairMask; ++w) {
            const CodeEntry first = table->aShort[w & kShortMask];
            if (first.nLength == 0) {
                table->aPairs[w] = PeekedModes{0};
                continue;
            }
            // The shift brings in 0 bits from above, so the second decision counts only if it ends
            // within the real bits: after a first code of 7 bits, 3 are left.
            const CodeEntry second = table->aLong[w >> first.nLength];
            const bool bSecond = second.nKind == kMatch && second.nLength <= kPairBits - first.nLength &&
                                 kIsVertical[second.nValue & 15];
            const int nMode = first.nValue & 15;
            // Two vertical codes of 1 and 3 bits give a low byte of 4 + 0x40 + 0x80 = 0xC4, whose
            // low 6 bits are the shift of 4. Offsets are cut to 8 bits so that a negative one does
            // not spill into the fields above.
            std::uint64_t nWord = static_cast<std::uint64_t>(first.nLength + (bSecond ? second.nLength : 0));
            nWord |= kIsVertical[nMode] ? 0x40u : 0u;
            nWord |= (static_cast<std::uint64_t>(kVerticalOffset[nMode]) & 0xFF) << 8;
            nWord |= static_cast<std::uint64_t>(first.nValue) << 16;
            nWord |= static_cast<std::uint64_t>(first.nLength) << 32;
            if (bSecond) nWord |= 0x80u | (static_cast<std::uint64_t>(kVerticalOffset[second.nValue & 15]) & 0xFF) << 40;
            table->aPairs[w] = PeekedModes{nWord};
        }
        // The run-length codes of the same coding stand right before its
        // mode codes.
        static_assert(kSelMrWhite + 2 == kSelMrMode && kSelMmrWhite + 2 == kSelMmrMode);
        const CodeSel white = static_cast<CodeSel>(sel - 2);
        for (int nColour = 0; nColour < 2; ++nColour) {
            // This runs inside the call_once of the mode table. It cannot deadlock, because the
            // run tables have flags of their own and building them asks for no other table.
            const CodeTable& firstRuns = TableFor(RunSel(white, nColour));
            const CodeTable& secondRuns = TableFor(RunSel(white, nColour ^ 1));
            for (std::uint32_t w = 0; w <= kPairMask; ++w) {
                const CodeEntry first = firstRuns.aLong[w];
                const CodeEntry second = secondRuns.aLong[w >> first.nLength];
                // Runs of 64 and more, empty runs and ends of line fail these limits and give 0. A
                // first run of 2 in 4 bits and a second of 3 in 2 bits give 0x030206.
                const bool bBoth = first.nKind == kMatch && second.nKind == kMatch &&
                                   first.nLength + second.nLength <= kPairBits && first.nValue >= 1 &&
                                   first.nValue < 64 && second.nValue >= 1 && second.nValue < 64;
                table->aHorizontal[nColour][w] =
                    bBoth ? static_cast<PeekedRuns>(first.nLength + second.nLength) |
                                static_cast<PeekedRuns>(first.nValue) << 8 | static_cast<PeekedRuns>(second.nValue) << 16
                          : 0;
            }
        }
    }
    return table;
}

}  // namespace

const CodeTable& TableFor(CodeSel sel) {
    static std::once_flag s_aMade[kSelCount];
    static std::unique_ptr<CodeTable> s_apTables[kSelCount];
    // A second thread asking for the same table waits here until it is made. sel must be below
    // kSelCount, which would index past both arrays.
    std::call_once(s_aMade[sel], [sel] { s_apTables[sel] = MakeTable(sel); });
    return *s_apTables[sel];
}

bool MemorySource::NextBlock(const std::uint8_t** ppData, std::size_t* pnSize) {
    // The whole buffer goes out once. An empty one gives no block, so true means at least one
    // byte, and the readers dereference the pointer without a further test.
    if (m_nSize == 0) return false;
    *ppData = m_pData;
    *pnSize = m_nSize;
    m_nSize = 0;
    return true;
}

bool FileSource::NextBlock(const std::uint8_t** ppData, std::size_t* pnSize) {
    if (m_pFile == nullptr || m_bFailed) return false;
    // The block lies in m_aBuffer and is overwritten by the next call, so the previous one must be
    // used up. Bytes read before an error are still handed out; the failure is recorded by the
    // read that brings none.
    const std::size_t n = std::fread(m_aBuffer, 1, sizeof m_aBuffer, m_pFile);
    if (n == 0) {
        if (std::ferror(m_pFile)) m_bFailed = true;
        return false;
    }
    *ppData = m_aBuffer;
    *pnSize = n;
    return true;
}

bool ByteFeed::NextBlock(const std::uint8_t** ppNext, const std::uint8_t** ppEnd) {
    if (m_bEnded) return false;
    std::size_t nSize = 0;
    if (!m_source.NextBlock(ppNext, &nSize)) {
        *ppNext = *ppEnd = nullptr;
        m_bEnded = true;
        m_endOutcome = m_source.Failed() ? DecodeOutcome::kReadFailed : DecodeOutcome::kEndOfInput;
        return false;
    }
    *ppEnd = *ppNext + nSize;
    return true;
}

bool ByteFeed::Cancelled() {
    if (m_pCancel == nullptr || m_pCancel->load(std::memory_order_relaxed) == 0) return false;
    m_bEnded = true;
    m_endOutcome = DecodeOutcome::kCancelled;
    return true;
}

void ByteFeed::Stop() {
    m_bEnded = true;
    m_endOutcome = DecodeOutcome::kUncompressed;
}

// ---- BitReader ----

int BitReader::NextBit() {
    if (m_nLeft == 0) {
        // Tested before a byte is taken, even with bytes left in the block: this is how Stop and
        // the abort request cut the stream. Bits left of the current byte are still given out,
        // since m_nLeft is checked first.
        if (m_pFeed->Ended() || m_pFeed->Cancelled()) return -1;
        if (m_pNext == m_pEnd && !m_pFeed->NextBlock(&m_pNext, &m_pEnd)) return -1;
        m_nByte = *m_pNext++;
        m_nLeft = 8;
    }
    // The byte 0x06 comes out as 0, 1, 1, 0, 0, 0, 0, 0.
    const int bit = m_nByte & 1;
    m_nByte >>= 1;
    --m_nLeft;
    return bit;
}

CodeEntry BitReader::Next(CodeSel sel) {
    CodeGatherer gatherer(sel);
    for (;;) {
        const int bit = NextBit();
        if (bit < 0) return Entry(kEnd, 0);
        const CodeEntry entry = gatherer.Step(bit);
        if (entry.nKind != kGoOn) return entry;
    }
}

bool BitReader::SkipFill() {
    for (;;) {
        const int bit = NextBit();
        if (bit < 0) return false;
        if (bit == 1) return true;
    }
}

// ---- TableReader ----

TableReader::TableReader(ByteFeed& feed, CodeSel white, CodeSel mode)
    : m_pFeed(&feed),
      m_pWhite(&TableFor(white)),
      m_pBlack(&TableFor(RunSel(white, 1))),
      m_pMode(mode != kSelCount ? &TableFor(mode) : nullptr),
      m_pCancel(feed.CancelFlag()) {}

BitWindow TableReader::RefillSlowly(ByteFeed& feed, BitWindow w) {
    if (feed.Ended() || feed.Cancelled()) return w;
    // From 55 bits one more byte makes 63, the most the window may hold; from 56 it would be 64.
    while (w.nBits <= 55) {
        // When no block comes, the bits gathered so far are kept, so the caller has to compare
        // nBits with what it needs.
        if (w.pNext == w.pEnd && !feed.NextBlock(&w.pNext, &w.pEnd)) break;
        w.nAcc |= static_cast<std::uint64_t>(*w.pNext++) << w.nBits;
        w.nBits += 8;
    }
    return w;
}

}  // namespace qm
