// The code tables of the fast decoders, made by running the per-bit code
// recognition of each decoder on every 14-bit sequence, and the bit input.
#include <memory>
#include <mutex>
#include <vector>

#include "decode/code_tables.h"
#include "decode/fast_decode.h"
#include "exports/globals.h"

namespace qm {

namespace {
std::atomic<int> g_nDecoderPath{static_cast<int>(DecoderPath::kFast)};
}  // namespace

void SelectDecoderPath(DecoderPath path) { g_nDecoderPath.store(static_cast<int>(path)); }

DecoderPath SelectedDecoderPath() { return static_cast<DecoderPath>(g_nDecoderPath.load()); }

namespace fastdecode {

namespace {

// A run lookup table as BuildLookup makes it, kept apart from the global ones.
struct LocalLookup {
    std::vector<RunLookup> aWhite = std::vector<RunLookup>(kWhiteLookupSize, RunLookup{0, 0});
    std::vector<RunLookup> aBlack = std::vector<RunLookup>(kBlackLookupSize, RunLookup{0, 0});
};

LocalLookup BuildLocal(const CodeSet& codes) {
    LocalLookup lookup;
    for (int i = 0; i < codes.nLists && i < 20; ++i) {
        const CodeList& list = codes.pLists[i];
        std::vector<RunLookup>& table = i < 12 ? lookup.aBlack : lookup.aWhite;
        for (int k = 1; k <= list.pCodes[0]; ++k) {
            RunLookup& entry = table[static_cast<std::size_t>((1 << list.nLength) + list.pCodes[k])];
            entry.bValid = 1;
            entry.nRun = list.pValues[k];
        }
    }
    return lookup;
}

CodeEntry Entry(CodeKind kind, int nLength, int nValue = 0) {
    return CodeEntry{static_cast<std::int16_t>(nValue), static_cast<std::uint8_t>(nLength),
                     static_cast<std::uint8_t>(kind)};
}

int Bit(std::uint32_t w, int nLength) { return static_cast<int>((w >> (nLength - 1)) & 1); }

bool WhiteSkips(int nLength) { return nLength == 2 || nLength == 3 || nLength == 10 || nLength == 13; }

// One-dimensional decoding: run-length codes behind a leading 1, looked up.
CodeEntry DecideMh(const LocalLookup& lookup, int nColour, std::uint32_t w) {
    int nCode = 1;
    for (int nLength = 1; nLength <= kPeekBits; ++nLength) {
        nCode = nCode * 2 + Bit(w, nLength);
        if (nLength == 1) continue;
        if (nColour == 0 && WhiteSkips(nLength)) continue;
        if (nLength == 12 && nCode == 4096) return Entry(kFill, nLength);
        if (nLength == 14) return Entry(kInvalid, nLength);
        const RunLookup& entry = nColour ? lookup.aBlack[static_cast<std::size_t>(nCode)]
                                         : lookup.aWhite[static_cast<std::size_t>(nCode)];
        if (entry.bValid) return Entry(kMatch, nLength, entry.nRun);
    }
    return Entry(kUndecided, kPeekBits);
}

// Two-dimensional decoding, run-length codes: plain numbers, list search.
CodeEntry DecideMrRun(int nColour, std::uint32_t w) {
    int nCode = 0;
    for (int nLength = 1; nLength <= kPeekBits; ++nLength) {
        nCode = nCode * 2 + Bit(w, nLength);
        if (nLength == 1) continue;
        if (nColour == 0 && WhiteSkips(nLength)) continue;
        if (nCode == 0 && nLength >= 12) return Entry(kFill, nLength);
        if (nLength == 14) return Entry(kInvalid, nLength);
        int nValue = 0;
        const CodeList* list = nColour ? g_mrCodes.apBlack[nLength] : g_mrCodes.apWhite[nLength];
        if (SearchList(list, nCode, &nValue)) return Entry(kMatch, nLength, nValue);
    }
    return Entry(kUndecided, kPeekBits);
}

// Two-dimensional decoding, mode codes.
CodeEntry DecideMrMode(std::uint32_t w) {
    int nCode = 0;
    for (int nLength = 1; nLength <= kPeekBits; ++nLength) {
        nCode = nCode * 2 + Bit(w, nLength);
        if (nLength == 2 || (nLength >= 5 && nLength <= 11 && nLength != 6 && nLength != 7)) continue;
        if (nCode == 0 && nLength >= 12) return Entry(kFill, nLength);
        if (nLength == 13) return Entry(kInvalid, nLength);
        int nMode = 0;
        if (SearchList(g_mrCodes.apMode[nLength], nCode, &nMode)) return Entry(kMatch, nLength, nMode);
    }
    return Entry(kUndecided, kPeekBits);
}

// T.6 decoding, run-length codes behind a leading 1, looked up.
CodeEntry DecideMmrRun(const LocalLookup& lookup, int nColour, std::uint32_t w) {
    int nCode = 1;
    for (int nLength = 1; nLength <= kPeekBits; ++nLength) {
        nCode = nCode * 2 + Bit(w, nLength);
        if (nLength == 1) continue;
        if (nColour == 0 && WhiteSkips(nLength)) continue;
        if (nLength >= 14) return Entry(kInvalid, nLength);
        const RunLookup& entry = nColour ? lookup.aBlack[static_cast<std::size_t>(nCode)]
                                         : lookup.aWhite[static_cast<std::size_t>(nCode)];
        if (entry.bValid) return Entry(kMatch, nLength, entry.nRun);
    }
    return Entry(kUndecided, kPeekBits);
}

// T.6 decoding, mode codes: 0 bits alone are skipped however many there are.
CodeEntry DecideMmrMode(std::uint32_t w) {
    int nModeCode = 0;
    for (int nLength = 1; nLength <= kPeekBits; ++nLength) {
        nModeCode = nModeCode * 2 + Bit(w, nLength);
        if (nModeCode == 0 || nLength == 2 || nLength == 5 || nLength == 8 || nLength == 9) continue;
        if (nLength >= 14) return Entry(kInvalid, nLength);
        int nMode = 0;
        if (SearchList(g_mmrCodes.apMode[nLength], nModeCode, &nMode))
            return Entry(kMatch, nLength, nMode);
    }
    return Entry(kUndecided, kPeekBits);
}

std::unique_ptr<CodeTables> MakeTables() {
    auto tables = std::make_unique<CodeTables>();
    const LocalLookup mh = BuildLocal(g_mhCodes);
    const LocalLookup mmr = BuildLocal(g_mmrCodes);
    for (std::uint32_t w = 0; w <= kPeekMask; ++w) {
        for (int nColour = 0; nColour < 2; ++nColour) {
            tables->mhRun[nColour].aLong[w] = DecideMh(mh, nColour, w);
            tables->mrRun[nColour].aLong[w] = DecideMrRun(nColour, w);
            tables->mmrRun[nColour].aLong[w] = DecideMmrRun(mmr, nColour, w);
        }
        tables->mrMode.aLong[w] = DecideMrMode(w);
        tables->mmrMode.aLong[w] = DecideMmrMode(w);
    }
    // A decision within the first 8 bits does not depend on the bits after
    // them, so it can be read from those 8 bits alone.
    for (CodeTable* table : {&tables->mhRun[0], &tables->mhRun[1], &tables->mrRun[0], &tables->mrRun[1],
                             &tables->mrMode, &tables->mmrRun[0], &tables->mmrRun[1], &tables->mmrMode}) {
        for (std::uint32_t w = 0; w <= kShortMask; ++w) {
            const CodeEntry entry = table->aLong[w];
            table->aShort[w] = entry.nLength <= kShortBits && entry.nKind != kUndecided
                                   ? entry
                                   : CodeEntry{0, 0, 0};
        }
    }
    return tables;
}

}  // namespace

const CodeTables& Tables() {
    static const std::unique_ptr<CodeTables> tables = MakeTables();
    return *tables;
}

// Holds at most 56 bits, so that no skip is ever as wide as the buffer (a
// shift by 64 would leave the buffer as it was).
void BitInput::Refill() {
    while (m_nBits <= 48 && !m_bEnded) {
        if (m_bCheckCancel && g_bCancel.load() != 0) {
            m_bEnded = true;
            m_endOutcome = DecodeOutcome::kCancelled;
            break;
        }
        const int nByte = m_input.Next();
        if (nByte < 0) {
            m_bEnded = true;
            m_endOutcome = m_input.Failed() ? DecodeOutcome::kReadFailed : DecodeOutcome::kEndOfInput;
            break;
        }
        m_nAcc |= static_cast<std::uint64_t>(nByte) << m_nBits;
        m_nBits += 8;
    }
}

}  // namespace fastdecode
}  // namespace qm
