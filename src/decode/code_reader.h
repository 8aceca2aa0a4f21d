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
#include <initializer_list>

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

// The decisions for the next 14 bits, the first bit in bit 0; and the same for
// the next 8 bits, where nLength 0 stands for a decision that takes more than
// 8 bits (most codes are short, and the small table stays in the first cache).
struct CodeTable {
    CodeEntry aShort[1 << kShortBits];
    CodeEntry aLong[1 << kPeekBits];

    CodeEntry Find(std::uint64_t nPeek) const {
        const CodeEntry entry = aShort[nPeek & kShortMask];
        return entry.nLength != 0 ? entry : aLong[nPeek & kPeekMask];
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

// What both readers share: the byte source, the abort flag, the end of the
// bits and the limit to the end of a byte (T.6 after an extension code).
class ReaderBase {
public:
    ReaderBase(ByteSource& source, const std::atomic<int>* pCancel) : m_source(source), m_pCancel(pCancel) {}
    // Why the bits ran out: the end of the data, a read error, the abort request, or
    // the limit set by StopAtByteEnd (kUncompressed).
    DecodeOutcome EndOutcome() const { return m_endOutcome; }

protected:
    // The next byte, or -1 (the outcome is then set). The abort request is
    // read before a byte is taken, when there is one to read.
    int NextByte() {
        if (m_pNext == m_pEnd && !NextBlock()) return -1;
        return *m_pNext++;
    }
    bool NextBlock();
    bool Cancelled();

    ByteSource& m_source;
    const std::atomic<int>* const m_pCancel;  // null: never aborted
    const std::uint8_t* m_pNext = nullptr;
    const std::uint8_t* m_pEnd = nullptr;
    bool m_bEnded = false;
    DecodeOutcome m_endOutcome = DecodeOutcome::kEndOfInput;
};

// The reference: one bit at a time, one byte at a time.
class BitReader : public ReaderBase {
public:
    using ReaderBase::ReaderBase;

    CodeEntry Next(CodeSel sel);
    // Fill: 0 bits up to and with a 1; false when the bits run out first.
    bool SkipFill();
    // The next bit, or -1.
    int NextBit();
    // No bit after the end of the byte that holds the last bit taken.
    void StopAtByteEnd();

private:
    int m_nByte = 0;
    int m_nLeft = 0;  // bits of m_nByte not yet taken
    bool m_bLastByte = false;
};

// Codes a table look-up at a time from a 64-bit buffer.
class TableReader : public ReaderBase {
public:
    // Makes (on first use) the tables of the kinds of code in `sels`; Next
    // takes only those.
    TableReader(ByteSource& source, const std::atomic<int>* pCancel, std::initializer_list<CodeSel> sels);

    CodeEntry Next(CodeSel sel) {
        if (m_nBits < kPeekBits) Refill();
        const CodeEntry entry = m_apTables[sel]->Find(m_nAcc);
        if (entry.nLength <= m_nBits && entry.nKind != kUndecided) {
            Skip(entry.nLength);
            return entry;
        }
        return Rare(entry);
    }
    bool SkipFill();
    int NextBit() {
        if (m_nBits == 0) Refill();
        if (m_nBits == 0) return -1;
        const int bit = static_cast<int>(m_nAcc & 1);
        Skip(1);
        return bit;
    }
    void StopAtByteEnd();

private:
    void Skip(int n) {
        m_nAcc >>= n;
        m_nBits -= n;
        m_nConsumed += static_cast<std::uint64_t>(n);
    }
    void Refill();
    CodeEntry Rare(CodeEntry entry);

    const CodeTable* m_apTables[kSelCount] = {};
    std::uint64_t m_nAcc = 0;  // bits held, the next in bit 0; bits above m_nBits are 0
    int m_nBits = 0;           // bits held, at most 63
    std::uint64_t m_nConsumed = 0;
    std::uint64_t m_nStopAt = ~std::uint64_t{0};  // no bit at or after this one
};

}  // namespace qm
