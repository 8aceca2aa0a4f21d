// T.4 two-dimensional decoding (modified READ), a code at a time.
//
// Same decoded page file and outcome as DecodeMR on every input; see
// fast_decode.h for how codes are recognised. What happens once a code is
// known is the per-bit decoder's, step for step.
#include <bit>

#include "decode/code_tables.h"
#include "decode/fast_decode.h"

namespace qm {

namespace {

using fastdecode::BitInput;
using fastdecode::CodeEntry;

// The state of one two-dimensional decode (the per-bit decoder's, less the
// bits of the code being gathered).
struct MrState {
    int bTag = 0;
    int bOneDim = 1;
    int nTag1Count = 0;
    int nRunColour = 0;
    int nColour = 0;
    int a0 = 0;
    int nPixels = 0;
    int nRun = 0;
    int nPassRun = 0;
    int bHorizontal = 0;
    int nHorizontalRuns = 0;
    int nNextElement = 1;
    // Where b1 searches on this reference line may start: every element
    // before nSearchStart lies at or left of nSearchA0.
    int nSearchStart = 1;
    int nSearchA0 = 0;
};

inline bool RecordElement(MrState& s, int nPos, int nColour) {
    if (s.nNextElement > kMaxRunsPerLine) return false;
    g_aCurPos[s.nNextElement] = nPos;
    g_aCurColor[s.nNextElement] = nColour;
    ++s.nNextElement;
    return true;
}

void EndLine(MrState& s) {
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
    s.nNextElement = 1;
    s.a0 = 0;
    s.nColour = 0;
    s.nRunColour = 0;
    s.nRun = 0;
    s.bTag = 1;
    s.nSearchStart = 1;
    s.nSearchA0 = 0;
}

// The first k from 1 with b1 = g_aRefPos[k] > a0 and g_aRefColor[k] differing
// from the current colour, or the count; as the per-bit decoder's search from
// the first element, but skipping the elements that an earlier search on the
// same line has already seen at or left of a0.
inline void FindB1B2(MrState& s, int* b1, int* b2) {
    const int nCount = g_aRefPos[0];
    int k = s.a0 >= s.nSearchA0 ? s.nSearchStart : 1;
    while (k < nCount && g_aRefPos[k] <= s.a0) ++k;
    s.nSearchStart = k;
    s.nSearchA0 = s.a0;
    while (k < nCount && !(g_aRefPos[k] > s.a0 && g_aRefColor[k] != s.nColour)) ++k;
    *b1 = g_aRefPos[k];
    *b2 = k < nCount ? g_aRefPos[k + 1] : *b1;
}

inline bool PutRun(MrState& s, RunWriter& writer, int nRun, int nColour) {
    if (nRun > kMaxLinePixels - s.nPixels) return false;
    if (nRun != 0 && !RecordElement(s, s.nPixels + 1, nColour)) return false;
    s.nPixels += nRun;
    fastdecode::PutRun(writer, nRun, nColour);
    return true;
}

// Skips fill up to and with the 1 bit; false when the bits run out first.
bool SkipFill(BitInput& bits) {
    for (;;) {
        const int nHeld = bits.EnsureMany();
        if (nHeld == 0) return false;
        const std::uint64_t word = bits.Peek();
        const int nZeros = word == 0 ? 64 : std::countr_zero(word);
        if (nZeros >= nHeld) {
            bits.Skip(nHeld);
            continue;
        }
        bits.Skip(nZeros + 1);
        return true;
    }
}

enum class Step { kGoOn, kStop };

// A run-length code of value nValue has matched.
inline Step RunCode(MrState& s, RunWriter& writer, int nValue, DecodeOutcome* pOutcome) {
    if (nValue == kEndOfLineRun) {
        EndLine(s);
        return Step::kGoOn;
    }
    if (s.nRun + s.nPassRun > kMaxLinePixels - nValue) {
        *pOutcome = DecodeOutcome::kInvalidData;
        return Step::kStop;
    }
    s.nRun = s.nRun + nValue + s.nPassRun;
    s.nPassRun = 0;
    if (nValue >= 64) return Step::kGoOn;
    if (s.nHorizontalRuns < 2) ++s.nHorizontalRuns;
    if (!PutRun(s, writer, s.nRun, s.nRunColour)) {
        *pOutcome = DecodeOutcome::kInvalidData;
        return Step::kStop;
    }
    s.nRun = 0;
    s.nRunColour ^= 1;
    s.nTag1Count = 0;
    return Step::kGoOn;
}

// A mode code nMode has matched.
inline Step ModeCode(MrState& s, RunWriter& writer, int nMode, DecodeOutcome* pOutcome) {
    if (nMode == kMrEndOfLine) {
        EndLine(s);
        return Step::kGoOn;
    }
    if (nMode == kMrHorizontal) {
        s.bHorizontal = 1;
        s.nHorizontalRuns = 0;
        s.nRunColour = s.nColour;
        return Step::kGoOn;
    }
    int b1 = 0;
    int b2 = 0;
    FindB1B2(s, &b1, &b2);
    if (nMode == kMrPass) {
        const int nPass = s.a0 == 0 ? b2 - 1 : b2 - s.a0;
        if (nPass < 0 || nPass > kMaxLinePixels - s.nPassRun) {
            *pOutcome = DecodeOutcome::kInvalidData;
            return Step::kStop;
        }
        s.a0 = b2;
        s.nPassRun += nPass;
        return Step::kGoOn;
    }
    int a1 = b1;
    switch (nMode) {
        case kMrVR1: a1 = b1 + 1; break;
        case kMrVR2: a1 = b1 + 2; break;
        case kMrVR3: a1 = b1 + 3; break;
        case kMrVL1: a1 = b1 - 1; break;
        case kMrVL2: a1 = b1 - 2; break;
        case kMrVL3: a1 = b1 - 3; break;
        default: break;  // V0
    }
    const int nLen = s.a0 == 0 ? a1 - 1 : a1 - s.a0;
    if (nLen < 0 || nLen > kMaxLinePixels - s.nPassRun) {
        *pOutcome = DecodeOutcome::kInvalidData;
        return Step::kStop;
    }
    s.a0 = a1;
    const int nRun = nLen + s.nPassRun;
    s.nPassRun = 0;
    if (!PutRun(s, writer, nRun, s.nColour)) {
        *pOutcome = DecodeOutcome::kInvalidData;
        return Step::kStop;
    }
    s.nColour ^= 1;
    s.nTag1Count = 0;
    return Step::kGoOn;
}

}  // namespace

void DecodeMRFast(const char* pszIn, const char* pszOut) {
    DecodeFiles files(pszIn, pszOut);
    if (!files.IsOpen()) return;
    const fastdecode::CodeTables& tables = fastdecode::Tables();

    BitInput bits(files.Input(), /*bCheckCancel=*/true);
    RunWriter& writer = files.Writer();
    MrState s;
    DecodeOutcome outcome = DecodeOutcome::kEndOfPage;
    for (;;) {
        if (s.nTag1Count == 6) break;  // end of page
        const int nHeld = bits.Ensure();
        if (nHeld == 0) {
            outcome = bits.EndOutcome();
            break;
        }
        if (s.bTag) {
            const int bit = static_cast<int>(bits.Peek() & 1);
            bits.Skip(1);
            s.bOneDim = bit;
            s.bTag = 0;
            if (bit)
                ++s.nTag1Count;
            else
                s.nTag1Count = 0;
            continue;
        }
        // What the first bit of every code does before the code is gathered.
        if (s.bHorizontal) {
            s.bOneDim = 1;
            if (s.nHorizontalRuns == 2) {
                s.bOneDim = 0;
                s.bHorizontal = 0;
                s.a0 = s.nPixels + 1;
            }
        }
        const CodeEntry entry = (s.bOneDim ? tables.mrRun[s.nRunColour] : tables.mrMode).Find(bits.Peek());
        if (entry.nLength > nHeld) {  // the data end inside this code
            outcome = bits.EndOutcome();
            break;
        }
        bits.Skip(entry.nLength);
        if (entry.nKind == fastdecode::kMatch) {
            const Step step = s.bOneDim ? RunCode(s, writer, entry.nValue, &outcome)
                                        : ModeCode(s, writer, entry.nValue, &outcome);
            if (step == Step::kStop) break;
            continue;
        }
        if (entry.nKind == fastdecode::kInvalid) {
            outcome = DecodeOutcome::kInvalidCode;
            break;
        }
        if (!SkipFill(bits)) {
            outcome = bits.EndOutcome();
            break;
        }
        EndLine(s);
    }
    files.Finish(outcome);
}

}  // namespace qm
