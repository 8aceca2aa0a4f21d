// T.6 decoding (MMR), a code at a time.
//
// Same decoded page file and outcome as DecodeMMR on every input; see
// fast_decode.h for how codes are recognised. What happens once a code is
// known is the per-bit decoder's, step for step, including its resumed b1
// search.
#include <bit>

#include "decode/code_tables.h"
#include "decode/fast_decode.h"
#include "quelmorn/platform.h"

namespace qm {

namespace {

using fastdecode::BitInput;
using fastdecode::CodeEntry;

// The state of one T.6 decode (the per-bit decoder's, less the bits of the
// code being gathered).
struct MmrState {
    int nWidth = 0;
    int bOneDim = 0;
    int bHorizontal = 0;
    int nHorizontalRuns = 0;
    int nRunColour = 0;
    int nColour = 0;
    int a0 = 0;
    int nPixels = 0;
    int nRun = 0;
    int bContinues = 0;
    int nNextElement = 1;
    int nRefIndex = 1;
    int nEolCount = 0;
    int bUncompressed = 0;
};

inline bool RecordElement(MmrState& s, int nPos, int nColour) {
    if (s.nNextElement > kMaxRunsPerLine) return false;
    g_aCurPos[s.nNextElement] = nPos;
    g_aCurColor[s.nNextElement] = nColour;
    ++s.nNextElement;
    return true;
}

void EndLine(MmrState& s) {
    const int n = s.nNextElement;
    g_aCurPos[n] = s.nPixels + 1;
    g_aCurColor[n] = 0;
    g_aCurPos[0] = n;
    g_aCurColor[0] = n;
    for (int i = 0; i <= n; ++i) {
        g_aRefPos[i] = g_aCurPos[i];
        g_aRefColor[i] = g_aCurColor[i];
    }
    s.nPixels = 0;
    s.a0 = 0;
    s.nColour = 0;
    s.nNextElement = 1;
    s.nRefIndex = 1;
}

inline void FindB1B2(MmrState& s, int* b1, int* b2) {
    const int nCount = g_aRefPos[0];
    int k = s.nRefIndex > 3 ? s.nRefIndex - 2 : 1;
    for (;;) {
        *b1 = g_aRefPos[k];
        if (k >= nCount) {
            *b2 = *b1;
            break;
        }
        *b2 = g_aRefPos[k + 1];
        const int nRefColour = g_aRefColor[k];
        ++k;
        if (*b1 > s.a0 && nRefColour != s.nColour) break;
    }
    s.nRefIndex = k;
}

enum class Step { kGoOn, kStop };

// A run-length code of value nValue has matched.
inline Step RunCode(MmrState& s, RunWriter& writer, int nValue, DecodeOutcome* pOutcome) {
    s.nRun += nValue;
    if (s.nRun > s.nWidth - s.nPixels) {
        *pOutcome = DecodeOutcome::kInvalidData;
        return Step::kStop;
    }
    if (nValue >= 64) return Step::kGoOn;
    if (s.nHorizontalRuns < 2) ++s.nHorizontalRuns;
    if (s.nRun != 0 && !s.bContinues && !RecordElement(s, s.nPixels + 1, s.nRunColour)) {
        *pOutcome = DecodeOutcome::kInvalidData;
        return Step::kStop;
    }
    s.bContinues = 0;
    s.nPixels += s.nRun;
    fastdecode::PutRun(writer, s.nRun, s.nRunColour);
    s.nRun = 0;
    s.nRunColour ^= 1;
    return Step::kGoOn;
}

// A mode code nMode has matched.
inline Step ModeCode(MmrState& s, RunWriter& writer, int nMode, DecodeOutcome* pOutcome) {
    int nRun = 0;
    switch (nMode) {
        case kMmrHorizontal:
            s.bHorizontal = 1;
            s.nHorizontalRuns = 0;
            break;
        case kMmrExtension:
            s.bUncompressed = 1;
            break;
        case kMmrEndOfLine:
            ++s.nEolCount;
            break;
        default: {
            int b1 = 0;
            int b2 = 0;
            FindB1B2(s, &b1, &b2);
            int a1 = b2;  // pass
            switch (nMode) {
                case kMmrV0: a1 = b1; break;
                case kMmrVR1: a1 = b1 + 1; break;
                case kMmrVR2: a1 = b1 + 2; break;
                case kMmrVR3: a1 = b1 + 3; break;
                case kMmrVL1: a1 = b1 - 1; break;
                case kMmrVL2: a1 = b1 - 2; break;
                case kMmrVL3: a1 = b1 - 3; break;
                default: break;
            }
            nRun = s.a0 == 0 ? a1 - 1 : a1 - s.a0;
            s.a0 = a1;
            break;
        }
    }
    if (s.nEolCount == 2) {
        *pOutcome = DecodeOutcome::kEndOfPage;
        return Step::kStop;
    }
    if (s.nEolCount == 1) return Step::kGoOn;
    if (s.bUncompressed) {
        *pOutcome = DecodeOutcome::kUncompressed;
        return Step::kStop;
    }
    s.nRunColour = s.nColour;
    if (nMode == kMmrHorizontal) return Step::kGoOn;
    if (nRun < 0 || nRun > s.nWidth - s.nPixels) {
        *pOutcome = DecodeOutcome::kInvalidData;
        return Step::kStop;
    }
    if (nMode == kMmrPass) {
        if (!s.bContinues && !RecordElement(s, s.nPixels + 1, s.nColour)) {
            *pOutcome = DecodeOutcome::kInvalidData;
            return Step::kStop;
        }
        s.bContinues = 1;
        s.nPixels += nRun;
        fastdecode::PutRun(writer, nRun, s.nColour);
        return Step::kGoOn;
    }
    if (nRun != 0 && !s.bContinues && !RecordElement(s, s.nPixels + 1, s.nColour)) {
        *pOutcome = DecodeOutcome::kInvalidData;
        return Step::kStop;
    }
    s.bContinues = 0;
    s.nPixels += nRun;
    fastdecode::PutRun(writer, nRun, s.nColour);
    s.nColour ^= 1;
    return Step::kGoOn;
}

}  // namespace

void DecodeMMRFast(const char* pszIn, const char* pszOut, int nWidth) {
    DecodeFiles files(pszIn, pszOut);
    if (!files.IsOpen()) return;
    if (nWidth < 1 || nWidth > kMaxLinePixels) {
        platform::DebugTrace("DecodeMMR: line width %d cannot be decoded\n", nWidth);
        files.Finish(DecodeOutcome::kInvalidData);
        return;
    }
    BuildLookup(g_mmrCodes);  // leaves the shared tables as the per-bit decoder does
    const fastdecode::CodeTables& tables = fastdecode::Tables();

    g_aRefPos[0] = g_aRefColor[0] = 2;
    g_aRefPos[1] = 1;
    g_aRefColor[1] = 0;
    g_aRefPos[2] = nWidth + 1;
    g_aRefColor[2] = 1;

    BitInput bits(files.Input(), /*bCheckCancel=*/false);
    RunWriter& writer = files.Writer();
    MmrState s;
    s.nWidth = nWidth;
    // The per-bit decoder checks the eol count and the uncompressed flag after
    // each byte as well as after each code: an extension code that comes after
    // the first end-of-line code does not stop decoding at once, but at the
    // end of its byte. nStopAt is then that byte's last bit.
    std::uint64_t nStopAt = ~std::uint64_t{0};
    DecodeOutcome outcome = DecodeOutcome::kEndOfPage;
    for (;;) {
        int nHeld = bits.Ensure();
        if (s.bUncompressed) {
            const std::uint64_t nLeft = nStopAt - bits.Consumed();
            if (nLeft < static_cast<std::uint64_t>(nHeld)) nHeld = static_cast<int>(nLeft);
        }
        if (nHeld == 0) {
            outcome = nStopAt == bits.Consumed() ? DecodeOutcome::kUncompressed : bits.EndOutcome();
            break;
        }
        // What the first bit of every code does before the code is gathered.
        if (s.bHorizontal) {
            s.bOneDim = 1;
            if (s.nHorizontalRuns == 2) {
                s.bOneDim = 0;
                s.bHorizontal = 0;
                s.a0 = s.nPixels + 1;
                s.bContinues = 0;
            }
        }
        if (!s.bOneDim && s.nPixels == s.nWidth) EndLine(s);

        const CodeEntry entry = (s.bOneDim ? tables.mmrRun[s.nRunColour] : tables.mmrMode).Find(bits.Peek());
        if (entry.nKind == fastdecode::kUndecided) {
            // Fourteen 0 bits of a mode code: more 0 bits are skipped, and the
            // 1 that ends them makes the code invalid.
            bool bOne = false;
            while (nHeld > 0) {
                const std::uint64_t word = bits.Peek();
                const int nZeros = word == 0 ? 64 : std::countr_zero(word);
                if (nZeros < nHeld) {
                    bits.Skip(nZeros + 1);
                    bOne = true;
                    break;
                }
                bits.Skip(nHeld);
                nHeld = bits.EnsureMany();
                const std::uint64_t nRest = nStopAt - bits.Consumed();
                if (nRest < static_cast<std::uint64_t>(nHeld)) nHeld = static_cast<int>(nRest);
            }
            if (!bOne) {
                outcome = nStopAt == bits.Consumed() ? DecodeOutcome::kUncompressed : bits.EndOutcome();
                break;
            }
            outcome = DecodeOutcome::kInvalidCode;
            platform::DebugTrace(" ERROR ");
            break;
        }
        if (entry.nLength > nHeld) {  // the data end inside this code
            outcome = nStopAt - bits.Consumed() < static_cast<std::uint64_t>(entry.nLength)
                          ? DecodeOutcome::kUncompressed
                          : bits.EndOutcome();
            break;
        }
        bits.Skip(entry.nLength);
        if (entry.nKind == fastdecode::kInvalid) {
            outcome = DecodeOutcome::kInvalidCode;
            platform::DebugTrace(" ERROR ");
            break;
        }
        const Step step = s.bOneDim ? RunCode(s, writer, entry.nValue, &outcome)
                                    : ModeCode(s, writer, entry.nValue, &outcome);
        if (step == Step::kStop) {
            if (outcome == DecodeOutcome::kInvalidCode) platform::DebugTrace(" ERROR ");
            break;
        }
        if (s.bUncompressed && nStopAt == ~std::uint64_t{0})
            nStopAt = (bits.Consumed() + 7) / 8 * 8;
    }
    files.Finish(outcome);
}

}  // namespace qm
