// Reading codes from the coded bit stream, in two ways that decide every code
// alike:
//  - BitReader, the reference: takes one bit at a time from one byte at a
//    time and hands it to a CodeGatherer, which says after each bit whether
//    a code has matched, fill has begun or the bits form no code;
//  - TableReader: looks the next 14 bits up in a table made by running the
//    same CodeGatherer on every 14-bit sequence, so the table holds exactly
//    the gatherer's decision and the bit at which it takes it.
// Bits are taken from each byte least significant first. What a decoder does
// with a code is written once (decode_engine.cpp) for both readers.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "decode/code_tables.h"
#include "decode/decoders.h"

namespace qm {

// The kinds of code a decoder asks for. Each has its own recognition rules
// (lookup or list search, bit lengths no code has, fill, limits).
enum CodeSel : int {
    kSelMhWhite, kSelMhBlack,    // one-dimensional decoding, run-length codes
    kSelMrWhite, kSelMrBlack,    // two-dimensional decoding, run-length codes
    kSelMrMode,                  // two-dimensional decoding, mode codes
    kSelMmrWhite, kSelMmrBlack,  // T.6, run-length codes
    kSelMmrMode,                 // T.6, mode codes
    kSelCount,
};

// The mode code of a single 1 bit: V0, in both two-dimensional code sets.
inline constexpr int kOneBitMode = kMrV0;
static_assert(static_cast<int>(kMrV0) == static_cast<int>(kMmrV0), "V0 has one number in both code sets");

// The run-length selector of a coding for a colour (0 white, 1 black).
inline CodeSel RunSel(CodeSel white, int nColour) { return static_cast<CodeSel>(white + nColour); }

enum CodeKind : std::uint8_t {
    kMatch = 0,      // a code of nLength bits with nValue
    kFill = 1,       // twelve (or more) 0 bits: fill up to the 1 of an end of line
    kInvalid = 2,    // no code by bit nLength
    kUndecided = 3,  // (tables) T.6 mode code of fourteen 0 bits, no decision yet
    kEnd = 4,        // (readers) the bits ran out before a decision
    kGoOn = 5,       // (gatherer) no decision at this bit
};

struct CodeEntry {
    std::int16_t nValue;   // run length, -1 end of line, or mode number
    std::uint8_t nLength;  // bits the decision takes (1..14)
    std::uint8_t nKind;    // CodeKind
};

// The per-bit recognition of one code.
class CodeGatherer {
public:
    explicit CodeGatherer(CodeSel sel);
    // Takes the next bit; returns the decision, or kind kGoOn.
    CodeEntry Step(int bit);

private:
    CodeSel m_sel;
    int m_nCode;        // run-length codes of MH and T.6: behind a leading 1
    int m_nLength = 0;  // saturates; only values up to 14 are compared
};

inline constexpr int kPeekBits = 14;
inline constexpr std::uint32_t kPeekMask = (1u << kPeekBits) - 1;
inline constexpr int kShortBits = 8;
inline constexpr std::uint32_t kShortMask = (1u << kShortBits) - 1;

// The next two mode codes seen ahead, as one word. The first is a code of
// up to 8 bits (length 0 and mode 0: none such); the second counts only
// where it is a vertical mode decided within the next 10 bits.
//   bits 0-5    the length of both codes (of the first alone without a second)
//   bit 6       the first is a vertical mode
//   bit 7       the second counts (a vertical mode)
//   bits 8-15   the first's offset of a1 from b1 (vertical modes)
//   bits 16-23  the first's mode number
//   bits 32-37  the first's length
//   bits 40-47  the second's offset of a1 from b1
// Taking both shifts the bit buffer by the word itself (a shift reads the
// low 6 bits of its count): one load a pair of codes on the path from one
// look-up to the next.
inline constexpr int kPairBits = 10;
inline constexpr std::uint32_t kPairMask = (1u << kPairBits) - 1;
struct PeekedModes {
    std::uint64_t nWord;
    int FirstLength() const { return static_cast<int>((nWord >> 32) & 63); }
    bool FirstVertical() const { return (nWord & 0x40) != 0; }
    int FirstOffset() const { return static_cast<std::int8_t>(nWord >> 8); }
    int FirstMode() const { return static_cast<int>((nWord >> 16) & 0xFF); }
    bool SecondVertical() const { return (nWord & 0x80) != 0; }
    int SecondOffset() const { return static_cast<std::int8_t>(nWord >> 40); }
};

// The two runs of a horizontal mode seen ahead, where both are terminating
// codes of a run of at least a pixel within the 10 bits after the mode's
// 3-bit code (0 otherwise), by the colour of the first run and those bits:
//   bits 0-5    the length of both codes
//   bits 8-13   the first run
//   bits 16-21  the second run
inline constexpr int kHorizontalCodeBits = 3;
using PeekedRuns = std::uint32_t;

// The decisions for the next 14 bits, the first bit in bit 0; and the codes
// (matches only) of up to 8 bits by the next 8 bits, where nLength 0 sends
// the look-up to the 14-bit table (most codes are short, and the small table
// stays in the first cache).
struct CodeTable {
public:
    CodeEntry aShort[1 << kShortBits];
    CodeEntry aLong[1 << kPeekBits];
    PeekedModes aPairs[1 << kPairBits];  // pairs of mode codes (mode tables only)
    PeekedRuns aHorizontal[2][1 << kPairBits];  // (mode tables only)

    // A match of up to 8 bits from the small table, else nLength 0.
    CodeEntry FindShort(std::uint64_t nPeek) const { return aShort[nPeek & kShortMask]; }
    CodeEntry FindLong(std::uint64_t nPeek) const { return aLong[nPeek & kPeekMask]; }
    CodeEntry Find(std::uint64_t nPeek) const {
        const CodeEntry entry = FindShort(nPeek);
        return entry.nLength != 0 ? entry : FindLong(nPeek);
    }
};

// The table of one kind of code, made on first use (thread-safe), never
// changed afterwards.
const CodeTable& TableFor(CodeSel sel);

// Where coded bytes come from: a whole buffer in memory, or a file read in
// large blocks.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // The next block of bytes; false at the end of the data or on a read error.
    virtual bool NextBlock(const std::uint8_t** ppData, std::size_t* pnSize) = 0;
    virtual bool Failed() const { return false; }
};

class MemorySource final : public ByteSource {
public:
    MemorySource(const std::uint8_t* pData, std::size_t nSize) : m_pData(pData), m_nSize(nSize) {}
    bool NextBlock(const std::uint8_t** ppData, std::size_t* pnSize) override;

private:
    const std::uint8_t* m_pData;
    std::size_t m_nSize;
};

class FileSource final : public ByteSource {
public:
    explicit FileSource(std::FILE* file) : m_pFile(file) {}
    bool NextBlock(const std::uint8_t** ppData, std::size_t* pnSize) override;
    bool Failed() const override { return m_bFailed; }

private:
    std::FILE* m_pFile;
    bool m_bFailed = false;
    std::uint8_t m_aBuffer[65536];
};

// What both readers share: the byte source, the abort flag, and why the bits
// ran out. It lives beside the reader (the reader points to it), so that a
// reader is a handful of values a decoder keeps in registers.
class ByteFeed {
public:
    ByteFeed(ByteSource& source, const std::atomic<int>* pCancel) : m_source(source), m_pCancel(pCancel) {}
    // Why the bits ran out: the end of the data, a read error, the abort
    // request, or the limit set by StopAtByteEnd (kUncompressed).
    DecodeOutcome EndOutcome() const { return m_endOutcome; }
    // The abort request (null: never aborted).
    const std::atomic<int>* CancelFlag() const { return m_pCancel; }
    bool Ended() const { return m_bEnded; }
    // The next block of bytes into [*ppNext, *ppEnd); false at the end.
    bool NextBlock(const std::uint8_t** ppNext, const std::uint8_t** ppEnd);
    // Whether the abort request ends the decode; the outcome is then set.
    bool Cancelled();
    // No byte is taken any more; the outcome is kUncompressed.
    void Stop();

private:
    ByteSource& m_source;
    const std::atomic<int>* const m_pCancel;  // null: never aborted
    bool m_bEnded = false;
    DecodeOutcome m_endOutcome = DecodeOutcome::kEndOfInput;
};

// The reference: one bit at a time, one byte at a time. The abort request
// is read before a byte is taken, when there is one to read.
class BitReader {
public:
    // sels: the coding's white and black run-length codes and its mode codes.
    BitReader(ByteFeed& feed, CodeSel white, CodeSel mode) : m_pFeed(&feed), m_white(white), m_mode(mode) {}

    CodeEntry Run(int nColour) { return Next(RunSel(m_white, nColour)); }
    CodeEntry Mode() { return Next(m_mode); }
    // The reference shows no code ahead: every code goes through Mode().
    static PeekedModes PeekModes() { return PeekedModes{0}; }
    static bool Holds(int) { return false; }
    static CodeEntry PeekRun(int, int) { return CodeEntry{0, 0, kEnd}; }
    static CodeEntry PeekShortRun(int) { return CodeEntry{0, 0, kEnd}; }
    static PeekedRuns PeekHorizontalRuns(int) { return 0; }
    static void TakeFirst(PeekedModes) {}
    static void TakeBoth(PeekedModes) {}
    static void Take(int) {}
    // Fill: 0 bits up to and with a 1; false when the bits run out first.
    bool SkipFill();
    // The next bit, or -1.
    int NextBit();
    // No bit after the end of the byte that holds the last bit taken.
    void StopAtByteEnd() { m_pFeed->Stop(); }
    DecodeOutcome EndOutcome() const { return m_pFeed->EndOutcome(); }

private:
    CodeEntry Next(CodeSel sel);

    ByteFeed* m_pFeed;
    CodeSel m_white;
    CodeSel m_mode;
    const std::uint8_t* m_pNext = nullptr;
    const std::uint8_t* m_pEnd = nullptr;
    int m_nByte = 0;
    int m_nLeft = 0;  // bits of m_nByte not yet taken
};

// The bits a TableReader holds and where the next bytes are.
struct BitWindow {
    std::uint64_t nAcc = 0;  // bits held, the next in bit 0; bits above nBits are 0
    int nBits = 0;           // bits held, at most 63; always whole bytes less the bits taken
    const std::uint8_t* pNext = nullptr;
    const std::uint8_t* pEnd = nullptr;
};

// Codes a table look-up at a time from a 64-bit buffer. All of it is in line
// but the refill at the end of a block, which takes and gives back the window
// by value: a decoder keeps the whole reader in registers.
class TableReader {
public:
    // The tables (made on first use) of the coding's white and black
    // run-length codes and of its mode codes (none for MH).
    TableReader(ByteFeed& feed, CodeSel white, CodeSel mode);

    // In line like every member a decoder calls: one called by address
    // would keep the whole reader in memory instead of in registers.
    [[gnu::always_inline]] CodeEntry Run(int nColour) { return Next(nColour ? m_pBlack : m_pWhite); }
    // A single 1 bit is the commonest mode code (V0 in both code sets): it
    // is decided without the table look-up, which the next code's look-up
    // would otherwise wait for.
    [[gnu::always_inline]] CodeEntry Mode() {
        if ((m_w.nAcc & 1) != 0) {  // bits above nBits are 0: a bit is held
            Skip(1);
            return CodeEntry{kOneBitMode, 1, kMatch};
        }
        return Next(m_pMode);
    }
    // The next two mode codes, without taking them (PeekedModes; the first
    // has at most 8 bits: every vertical mode, a pass and a horizontal mode
    // do); none when fewer than 10 bits are held once the window is refilled
    // as Mode() would.
    [[gnu::always_inline]] PeekedModes PeekModes() {
        if (m_w.nBits < kPeekBits) [[unlikely]] {
            Refill();
            if (m_w.nBits < kPairBits) return PeekedModes{0};
        }
        return m_pMode->aPairs[m_w.nAcc & kPairMask];
    }
    // Takes the first code of a pair.
    [[gnu::always_inline]] void TakeFirst(PeekedModes codes) { Skip(codes.FirstLength()); }
    // Takes both codes of a pair whose second is a vertical mode.
    [[gnu::always_inline]] void TakeBoth(PeekedModes codes) {
        m_w.nAcc >>= codes.nWord & 63;
        m_w.nBits -= static_cast<int>(codes.nWord & 63);
    }
    // Whether n bits (at most 56) are held, once the window is refilled
    // when fewer are: near the end of the data fewer may be.
    [[gnu::always_inline]] bool Holds(int n) {
        if (m_w.nBits < n) Refill();
        return m_w.nBits >= n;
    }
    // The run-length code of a colour that starts nSkip bits ahead, without
    // taking anything; Holds(nSkip + kPeekBits) must be true.
    [[gnu::always_inline]] CodeEntry PeekRun(int nColour, int nSkip) const {
        return (nColour ? m_pBlack : m_pWhite)->Find(m_w.nAcc >> nSkip);
    }
    // The runs of a horizontal mode that comes next (PeekedRuns), its first
    // of a colour; Holds(kHorizontalCodeBits + kPairBits) must be true.
    [[gnu::always_inline]] PeekedRuns PeekHorizontalRuns(int nColour) const {
        return m_pMode->aHorizontal[nColour][(m_w.nAcc >> kHorizontalCodeBits) & kPairMask];
    }
    // The run-length code of a colour that comes next when it is a match of
    // up to 8 bits, without taking it; else nLength 0, as when fewer than
    // 14 bits are held once the window is refilled.
    [[gnu::always_inline]] CodeEntry PeekShortRun(int nColour) {
        if (m_w.nBits < kPeekBits) [[unlikely]] {
            Refill();
            if (m_w.nBits < kPeekBits) return CodeEntry{0, 0, kEnd};
        }
        return (nColour ? m_pBlack : m_pWhite)->FindShort(m_w.nAcc);
    }
    // Takes the bits of codes seen ahead.
    [[gnu::always_inline]] void Take(int nLength) { Skip(nLength); }
    [[gnu::always_inline]] bool SkipFill() {
        for (;;) {
            if (m_w.nBits == 0) Refill();
            if (m_w.nBits == 0) return false;
            const int nZeros = std::countr_zero(m_w.nAcc);  // 64 when no bit is set
            if (nZeros < m_w.nBits) {
                Skip(nZeros + 1);
                return true;
            }
            Skip(m_w.nBits);
        }
    }
    [[gnu::always_inline]] int NextBit() {
        if (m_w.nBits == 0) Refill();
        if (m_w.nBits == 0) return -1;
        const int bit = static_cast<int>(m_w.nAcc & 1);
        Skip(1);
        return bit;
    }
    // The window holds whole bytes less the bits taken, so the bits left of
    // the current byte are nBits % 8.
    [[gnu::always_inline]] void StopAtByteEnd() {
        m_w.nBits %= 8;
        m_w.nAcc &= (std::uint64_t{1} << m_w.nBits) - 1;
        m_w.pNext = m_w.pEnd;
        m_pFeed->Stop();
    }
    DecodeOutcome EndOutcome() const { return m_pFeed->EndOutcome(); }

private:
    // With 14 bits held every decision fits in them: only near the end of
    // the data is a code's length compared with the bits left.
    [[gnu::always_inline]] CodeEntry Next(const CodeTable* pTable) {
        if (m_w.nBits < kPeekBits) [[unlikely]] {
            Refill();
            if (m_w.nBits < kPeekBits) return NearEnd(pTable);
        }
        const CodeEntry entry = pTable->FindShort(m_w.nAcc);
        if (entry.nLength != 0) [[likely]] {
            // Built again with its kind spelled out, so that a decoder's test
            // of the kind falls away on this path.
            Skip(entry.nLength);
            return CodeEntry{entry.nValue, entry.nLength, kMatch};
        }
        const CodeEntry longEntry = pTable->FindLong(m_w.nAcc);
        if (longEntry.nKind == kUndecided) [[unlikely]]
            return Rare(longEntry);
        Skip(longEntry.nLength);
        return longEntry;
    }
    [[gnu::always_inline]] CodeEntry NearEnd(const CodeTable* pTable) {
        const CodeEntry entry = pTable->Find(m_w.nAcc);
        if (entry.nLength <= m_w.nBits && entry.nKind != kUndecided) {
            Skip(entry.nLength);
            return entry;
        }
        return Rare(entry);
    }
    [[gnu::always_inline]] void Skip(int n) {
        m_w.nAcc >>= n;
        m_w.nBits -= n;
    }
    // Keeps at most 63 bits, so that no shift is ever as wide as the buffer.
    [[gnu::always_inline]] void Refill() {
        if (m_w.pEnd - m_w.pNext >= 8 &&
            !(m_pCancel != nullptr && m_pCancel->load(std::memory_order_relaxed) != 0)) [[likely]] {
            std::uint64_t nWord;
            std::memcpy(&nWord, m_w.pNext, 8);
            if constexpr (std::endian::native == std::endian::big) nWord = __builtin_bswap64(nWord);
            const int nTake = (63 - m_w.nBits) >> 3;
            m_w.nAcc |= nWord << m_w.nBits;
            m_w.pNext += nTake;
            m_w.nBits += nTake * 8;
            m_w.nAcc &= (std::uint64_t{1} << m_w.nBits) - 1;
            return;
        }
        m_w = RefillSlowly(*m_pFeed, m_w);
    }
    [[gnu::always_inline]] CodeEntry Rare(CodeEntry entry) {
        if (entry.nKind == kUndecided) {
            // Fourteen 0 bits of a T.6 mode code (or all the bits left): more 0
            // bits are skipped, and the 1 that ends them makes the code invalid.
            if (!SkipFill()) return CodeEntry{0, 0, kEnd};
            return CodeEntry{0, kPeekBits, kInvalid};
        }
        return CodeEntry{0, 0, kEnd};  // the bits end inside this code
    }
    // Byte by byte near the end of a block, across blocks, and where
    // the abort request is read.
    [[gnu::noinline]] static BitWindow RefillSlowly(ByteFeed& feed, BitWindow w);

    ByteFeed* m_pFeed;
    const CodeTable* m_pWhite;
    const CodeTable* m_pBlack;
    const CodeTable* m_pMode;
    const std::atomic<int>* m_pCancel;  // the abort request (null: never aborted)
    BitWindow m_w;
};

}  // namespace qm
