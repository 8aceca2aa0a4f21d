// The fast decoding path: the same three decoders as decode_mh.cpp,
// decode_mr.cpp and decode_mmr.cpp, producing byte for byte the same decoded
// page file and the same outcome on every input, corrupt ones included.
//
// What makes them faster:
//  - a code is recognised with one look-up of the next 14 bits instead of one
//    step (and, for the two-dimensional decoder, one list search) per bit.
//    The look-up tables are made by running the per-bit recognition of the
//    decoders on every 14-bit sequence, so they hold exactly the decision
//    (match, fill, invalid code) and the bit at which the decoder takes it;
//  - bits are taken from a 64-bit buffer that is refilled a byte at a time,
//    with g_bCancel read before each byte (one- and two-dimensional decoding);
//  - the two-dimensional decoder finds b1 from where its last search on the
//    same line stopped instead of from the first element.
// Everything a decoder does once it has a code (runs, changing elements, line
// ends, end conditions) is the same as in the per-bit decoders.
#pragma once

#include <atomic>
#include <cstdint>

#include "decode/decoders.h"

namespace qm {

void DecodeMHFast(const char* pszIn, const char* pszOut);
void DecodeMRFast(const char* pszIn, const char* pszOut);
void DecodeMMRFast(const char* pszIn, const char* pszOut, int nWidth);

// Which decoders CDecode::Decompress runs: the fast ones (the default) or the
// per-bit ones. For comparisons and measurements.
enum class DecoderPath : int { kFast = 0, kPerBit = 1 };
void SelectDecoderPath(DecoderPath path);
DecoderPath SelectedDecoderPath();

namespace fastdecode {

// What the per-bit recognition decides for a code that starts at a code
// boundary, and at which of its bits.
enum CodeKind : std::uint8_t {
    kMatch = 0,      // a code of `nLength` bits with `nValue`
    kFill = 1,       // twelve 0 bits (or more): fill up to the 1 of an end of line
    kInvalid = 2,    // no code by bit `nLength`
    kUndecided = 3,  // fourteen 0 bits and still no decision (T.6 mode codes)
};

struct CodeEntry {
    std::int16_t nValue;   // run length, -1 end of line, or mode number
    std::uint8_t nLength;  // bits the decision takes (1..14)
    std::uint8_t nKind;    // CodeKind
};

inline constexpr int kPeekBits = 14;
inline constexpr std::uint32_t kPeekMask = (1u << kPeekBits) - 1;

inline constexpr int kShortBits = 8;
inline constexpr std::uint32_t kShortMask = (1u << kShortBits) - 1;

// One table per decoder and kind of code, indexed by the next 14 bits of the
// stream, the first bit in bit 0; and the same for the next 8 bits, where
// entries with nLength 0 stand for decisions that take more than 8 bits (the
// small tables stay in the fastest cache; most codes are short).
struct CodeTable {
    CodeEntry aShort[1 << kShortBits];
    CodeEntry aLong[1 << kPeekBits];

    CodeEntry Find(std::uint64_t nPeek) const {
        const CodeEntry entry = aShort[nPeek & kShortMask];
        return entry.nLength != 0 ? entry : aLong[nPeek & kPeekMask];
    }
};

struct CodeTables {
    CodeTable mhRun[2];   // [colour]
    CodeTable mrRun[2];   // [colour]
    CodeTable mrMode;
    CodeTable mmrRun[2];  // [colour]
    CodeTable mmrMode;
};

// Made once, on first use; thread-safe.
const CodeTables& Tables();

// The coded input as a bit stream, first bit of each byte its least
// significant. Bytes come from CodedInput; with bCheckCancel, g_bCancel is read
// before each byte is taken, and a set flag ends the input there, as the
// per-bit decoders stop before the next byte.
class BitInput {
public:
    BitInput(CodedInput& input, bool bCheckCancel) : m_input(input), m_bCheckCancel(bCheckCancel) {}

    // Buffers bits until at least 14 are held or the input has ended; returns
    // the number of bits held.
    int Ensure() {
        if (m_nBits < kPeekBits) Refill();
        return m_nBits;
    }
    // Buffers up to 56 bits (never more are held); returns the number held.
    int EnsureMany() {
        if (m_nBits <= 48) Refill();
        return m_nBits;
    }
    std::uint64_t Peek() const { return m_nAcc; }
    int Held() const { return m_nBits; }
    // n is at most the number of bits held.
    void Skip(int n) {
        m_nAcc >>= n;
        m_nBits -= n;
        m_nConsumed += static_cast<std::uint64_t>(n);
    }
    // Bits handed out so far.
    std::uint64_t Consumed() const { return m_nConsumed; }
    // Why the bits ran out: the end of the data, a read error or g_bCancel.
    DecodeOutcome EndOutcome() const { return m_endOutcome; }

private:
    void Refill();

    CodedInput& m_input;
    const bool m_bCheckCancel;
    std::uint64_t m_nAcc = 0;
    int m_nBits = 0;
    bool m_bEnded = false;
    DecodeOutcome m_endOutcome = DecodeOutcome::kEndOfInput;
    std::uint64_t m_nConsumed = 0;
};

// WriteRun, in line: the same bytes.
inline void PutRun(RunWriter& writer, int n, int bBlack) {
    if (n <= 0) return;
    int p = writer.nPendingBits;
    if (p + n < 8) {
        writer.nPendingByte = (writer.nPendingByte << n) | (bBlack ? 0xFF >> (8 - n) : 0);
        writer.nPendingBits = p + n;
        return;
    }
    if (p > 0) {
        const int f = 8 - p;
        writer.pOut->Put((writer.nPendingByte << f) | (bBlack ? 0xFF >> (8 - f) : 0));
        n -= f;
    }
    if (n >= 8) writer.pOut->PutRepeated(bBlack ? 0xFF : 0x00, n / 8);
    p = n % 8;
    writer.nPendingBits = p;
    writer.nPendingByte = bBlack ? 0xFF >> (8 - p) : 0;
}

}  // namespace fastdecode
}  // namespace qm
