// T.4 two-dimensional decoding (modified READ).
//
// Each coded line follows an end-of-line code and one tag bit: 1 announces a
// line of run-length codes, 0 a line of mode codes against the line above.
// Six end-of-line codes, each with tag 1 and no run written between them, end
// the page. Codes are found by searching the lists of g_mrCodes.
#include "decode/code_tables.h"
#include "decode/decoders.h"
#include "exports/globals.h"

namespace qm {

namespace {

// The state of one two-dimensional decode.
struct MrState {
    int nCode = 0;          // code bits as a plain number
    int nLength = 0;        // bits gathered for the current code (saturates)
    int bFill = 0;          // skipping fill up to the 1 of an end-of-line code
    int bTag = 0;           // the next bit is the tag bit
    int bOneDim = 1;        // decoding run-length codes (else mode codes)
    int nTag1Count = 0;     // end-of-line codes with tag 1 in a row
    int nRunColour = 0;     // colour of the run decoded from run-length codes
    int nColour = 0;        // colour of the run that starts at a0
    int a0 = 0;
    int nPixels = 0;        // pixels of the current line so far
    int nRun = 0;           // pixels gathered from make-up codes
    int nPassRun = 0;       // pixels covered by pass modes, not yet written
    int bHorizontal = 0;
    int nHorizontalRuns = 0;  // terminating codes since the horizontal mode code
    int nNextElement = 1;
};

// Records a changing element; false when the line has no room for it.
inline bool RecordElement(MrState& s, int nPos, int nColour) {
    if (s.nNextElement > kMaxRunsPerLine) return false;
    g_aCurPos[s.nNextElement] = nPos;
    g_aCurColor[s.nNextElement] = nColour;
    ++s.nNextElement;
    return true;
}

// Appends the terminator, makes the line the reference line and starts the
// next line, whose first bit is a tag bit.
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
    s.nCode = 0;
    s.nLength = 0;
    s.bFill = 0;
    s.bTag = 1;
}

// b1: the first changing element of the reference line right of a0 whose
// colour is opposite to a0's; b2 the element after it; both the terminator
// when no element qualifies.
inline void FindB1B2(const MrState& s, int* b1, int* b2) {
    const int nCount = g_aRefPos[0];
    int k = 1;
    for (;;) {
        *b1 = g_aRefPos[k];
        if (k >= nCount) {
            *b2 = *b1;
            return;
        }
        *b2 = g_aRefPos[k + 1];
        if (*b1 > s.a0 && g_aRefColor[k] != s.nColour) return;
        ++k;
    }
}

// Writes a completed run that starts a new run (with its changing element
// unless it is empty). False when the line cannot take it.
inline bool PutRun(MrState& s, RunWriter& writer, int nRun, int nColour) {
    if (nRun > kMaxLinePixels - s.nPixels) return false;
    if (nRun != 0 && !RecordElement(s, s.nPixels + 1, nColour)) return false;
    s.nPixels += nRun;
    WriteRun(writer, nRun, nColour);
    return true;
}

enum class BitResult { kGoOn, kStop };

// Handles one bit; on kStop *pOutcome says why.
inline BitResult MrBit(MrState& s, RunWriter& writer, int bit, DecodeOutcome* pOutcome) {
    if (s.bTag) {
        s.bOneDim = bit;
        s.bTag = 0;
        s.nCode = 0;
        if (bit)
            ++s.nTag1Count;
        else
            s.nTag1Count = 0;
        return BitResult::kGoOn;
    }
    if (s.nTag1Count == 6) {
        *pOutcome = DecodeOutcome::kEndOfPage;
        return BitResult::kStop;
    }
    if (s.nLength < 64) ++s.nLength;
    if (s.bHorizontal) {
        s.bOneDim = 1;
        if (s.nHorizontalRuns == 2) {
            s.bOneDim = 0;
            s.bHorizontal = 0;
            s.a0 = s.nPixels + 1;
        }
    }
    if (s.bFill) {  // both kinds of decoding skip fill the same way
        if (bit) EndLine(s);
        return BitResult::kGoOn;
    }
    s.nCode = s.nCode * 2 + bit;
    const int nLength = s.nLength;

    if (s.bOneDim) {
        if (nLength == 1) return BitResult::kGoOn;
        if (s.nRunColour == 0 && (nLength == 2 || nLength == 3 || nLength == 10 || nLength == 13))
            return BitResult::kGoOn;
        if (s.nCode == 0 && nLength >= 12) {
            s.bFill = 1;
            return BitResult::kGoOn;
        }
        if (nLength == 14) {
            *pOutcome = DecodeOutcome::kInvalidCode;
            return BitResult::kStop;
        }
        int nValue = 0;
        const CodeList* list = s.nRunColour ? g_mrCodes.apBlack[nLength] : g_mrCodes.apWhite[nLength];
        if (!SearchList(list, s.nCode, &nValue)) return BitResult::kGoOn;
        s.nCode = 0;
        s.nLength = 0;
        if (nValue == kEndOfLineRun) {
            EndLine(s);
            return BitResult::kGoOn;
        }
        if (s.nRun + s.nPassRun > kMaxLinePixels - nValue) {
            *pOutcome = DecodeOutcome::kInvalidData;
            return BitResult::kStop;
        }
        s.nRun = s.nRun + nValue + s.nPassRun;
        s.nPassRun = 0;
        if (nValue >= 64) return BitResult::kGoOn;
        if (s.nHorizontalRuns < 2) ++s.nHorizontalRuns;  // only compared with 2
        if (!PutRun(s, writer, s.nRun, s.nRunColour)) {
            *pOutcome = DecodeOutcome::kInvalidData;
            return BitResult::kStop;
        }
        s.nRun = 0;
        s.nRunColour ^= 1;
        s.nTag1Count = 0;
        return BitResult::kGoOn;
    }

    // Mode codes.
    if (nLength == 2 || (nLength >= 5 && nLength <= 11 && nLength != 6 && nLength != 7))
        return BitResult::kGoOn;
    if (s.nCode == 0 && nLength >= 12) {
        s.bFill = 1;
        return BitResult::kGoOn;
    }
    if (nLength == 13) {
        *pOutcome = DecodeOutcome::kInvalidCode;
        return BitResult::kStop;
    }
    int nMode = 0;
    if (!SearchList(g_mrCodes.apMode[nLength], s.nCode, &nMode)) return BitResult::kGoOn;
    s.nCode = 0;
    s.nLength = 0;
    if (nMode == kMrEndOfLine) {
        EndLine(s);
        return BitResult::kGoOn;
    }
    if (nMode == kMrHorizontal) {
        s.bHorizontal = 1;
        s.nHorizontalRuns = 0;
        s.nRunColour = s.nColour;
        return BitResult::kGoOn;
    }
    int b1 = 0;
    int b2 = 0;
    FindB1B2(s, &b1, &b2);
    if (nMode == kMrPass) {
        const int nPass = s.a0 == 0 ? b2 - 1 : b2 - s.a0;
        if (nPass < 0 || nPass > kMaxLinePixels - s.nPassRun) {  // b2 left of a0
            *pOutcome = DecodeOutcome::kInvalidData;
            return BitResult::kStop;
        }
        s.a0 = b2;
        s.nPassRun += nPass;
        return BitResult::kGoOn;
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
    if (nLen < 0 || nLen > kMaxLinePixels - s.nPassRun) {  // a1 left of a0
        *pOutcome = DecodeOutcome::kInvalidData;
        return BitResult::kStop;
    }
    s.a0 = a1;
    const int nRun = nLen + s.nPassRun;
    s.nPassRun = 0;
    if (!PutRun(s, writer, nRun, s.nColour)) {
        *pOutcome = DecodeOutcome::kInvalidData;
        return BitResult::kStop;
    }
    s.nColour ^= 1;
    s.nTag1Count = 0;
    return BitResult::kGoOn;
}

}  // namespace

void DecodeMR(const char* pszIn, const char* pszOut) {
    DecodeFiles files(pszIn, pszOut);
    if (!files.IsOpen()) return;

    // The reference line is not set here: decoding starts with run-length
    // codes, and mode codes are only read after a tag bit, that is after an
    // end of line has made its line the reference line.
    CodedInput& input = files.Input();
    RunWriter& writer = files.Writer();
    MrState s;
    DecodeOutcome outcome = DecodeOutcome::kEndOfPage;
    for (;;) {
        if (g_bCancel.load() != 0) {
            outcome = DecodeOutcome::kCancelled;
            break;
        }
        const int nByte = input.Next();
        if (nByte < 0) {
            outcome = files.InputEndOutcome();
            break;
        }
        bool bStop = false;
        for (int nBit = 0; nBit < 8; ++nBit) {
            if (MrBit(s, writer, (nByte >> nBit) & 1, &outcome) == BitResult::kStop) {
                bStop = true;
                break;
            }
        }
        if (bStop) break;
        if (s.nTag1Count == 6) {
            outcome = DecodeOutcome::kEndOfPage;
            break;
        }
    }
    files.Finish(outcome);
}

}  // namespace qm
