// T.6 decoding (MMR).
//
// Every line is coded with mode codes against the line above, the first line
// against an imaginary white line. No code marks the end of a line: a line
// ends when its pixel count reaches the width, at the next mode boundary. The
// page ends at the end-of-facsimile-block mark (two end-of-line codes), at the
// extension code for uncompressed mode, or at an invalid code. A running T.6
// decode is not aborted by g_bCancel.
#include "decode/code_tables.h"
#include "decode/decoders.h"
#include "quelmorn/platform.h"

namespace qm {

namespace {

// The state of one T.6 decode.
struct MmrState {
    int nWidth = 0;
    int nCode = 1;          // run-length code bits behind a leading 1
    int nModeCode = 0;      // mode code bits as a plain number
    int nLength = 0;        // bits of the current code (saturates)
    int bOneDim = 0;        // decoding the two runs of a horizontal mode
    int bHorizontal = 0;
    int nHorizontalRuns = 0;
    int nRunColour = 0;
    int nColour = 0;        // colour of the run that starts at a0
    int a0 = 0;
    int nPixels = 0;
    int nRun = 0;           // pixels gathered from make-up codes
    int bContinues = 0;     // the next written pixels continue a pass
    int nNextElement = 1;
    int nRefIndex = 1;      // where the last b1 search stopped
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

// As in two-dimensional decoding, but resuming near the element where the last
// search stopped.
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

enum class BitResult { kGoOn, kStop };

inline BitResult MmrBit(MmrState& s, RunWriter& writer, int bit, DecodeOutcome* pOutcome) {
    if (s.nLength < 64) ++s.nLength;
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

    if (s.bOneDim) {
        s.nCode = s.nCode * 2 + bit;
        const int nLength = s.nLength;
        if (nLength == 1) return BitResult::kGoOn;
        if (s.nRunColour == 0 && (nLength == 2 || nLength == 3 || nLength == 10 || nLength == 13))
            return BitResult::kGoOn;
        if (nLength >= 14) {
            *pOutcome = DecodeOutcome::kInvalidCode;
            return BitResult::kStop;
        }
        const RunLookup& entry = s.nRunColour ? g_aBlackLookup[s.nCode] : g_aWhiteLookup[s.nCode];
        if (!entry.bValid) return BitResult::kGoOn;
        s.nLength = 0;
        s.nCode = 1;
        s.nRun += entry.nRun;
        if (s.nRun > s.nWidth - s.nPixels) {  // the line would overshoot its width
            *pOutcome = DecodeOutcome::kInvalidData;
            return BitResult::kStop;
        }
        if (entry.nRun >= 64) return BitResult::kGoOn;
        if (s.nHorizontalRuns < 2) ++s.nHorizontalRuns;  // only compared with 2
        if (s.nRun != 0 && !s.bContinues && !RecordElement(s, s.nPixels + 1, s.nRunColour)) {
            *pOutcome = DecodeOutcome::kInvalidData;
            return BitResult::kStop;
        }
        s.bContinues = 0;
        s.nPixels += s.nRun;
        WriteRun(writer, s.nRun, s.nRunColour);
        s.nRun = 0;
        s.nRunColour ^= 1;
        return BitResult::kGoOn;
    }

    s.nModeCode = s.nModeCode * 2 + bit;
    const int nLength = s.nLength;
    if (s.nModeCode == 0 || nLength == 2 || nLength == 5 || nLength == 8 || nLength == 9)
        return BitResult::kGoOn;
    if (nLength >= 14) {
        *pOutcome = DecodeOutcome::kInvalidCode;
        return BitResult::kStop;
    }
    int nMode = 0;
    if (!SearchList(g_mmrCodes.apMode[nLength], s.nModeCode, &nMode)) return BitResult::kGoOn;
    s.nLength = 0;
    s.nModeCode = 0;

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
        default: {  // vertical modes and pass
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
        return BitResult::kStop;
    }
    if (s.nEolCount == 1) return BitResult::kGoOn;  // decoded but not carried out
    if (s.bUncompressed) {
        *pOutcome = DecodeOutcome::kUncompressed;
        return BitResult::kStop;
    }
    s.nRunColour = s.nColour;
    if (nMode == kMmrHorizontal) {
        s.nCode = 1;
        s.nModeCode = 0;
        return BitResult::kGoOn;
    }
    // A run left of a0 or beyond the width cannot be part of the line.
    if (nRun < 0 || nRun > s.nWidth - s.nPixels) {
        *pOutcome = DecodeOutcome::kInvalidData;
        return BitResult::kStop;
    }
    if (nMode == kMmrPass) {
        if (!s.bContinues && !RecordElement(s, s.nPixels + 1, s.nColour)) {
            *pOutcome = DecodeOutcome::kInvalidData;
            return BitResult::kStop;
        }
        s.bContinues = 1;
        s.nPixels += nRun;
        WriteRun(writer, nRun, s.nColour);
        return BitResult::kGoOn;
    }
    if (nRun != 0 && !s.bContinues && !RecordElement(s, s.nPixels + 1, s.nColour)) {
        *pOutcome = DecodeOutcome::kInvalidData;
        return BitResult::kStop;
    }
    s.bContinues = 0;
    s.nPixels += nRun;
    WriteRun(writer, nRun, s.nColour);
    s.nColour ^= 1;
    return BitResult::kGoOn;
}

}  // namespace

void DecodeMMR(const char* pszIn, const char* pszOut, int nWidth) {
    DecodeFiles files(pszIn, pszOut);
    if (!files.IsOpen()) return;
    if (nWidth < 1 || nWidth > kMaxLinePixels) {
        platform::DebugTrace("DecodeMMR: line width %d cannot be decoded\n", nWidth);
        files.Finish(DecodeOutcome::kInvalidData);
        return;
    }
    BuildLookup(g_mmrCodes);

    // The imaginary white line above the first line.
    g_aRefPos[0] = g_aRefColor[0] = 2;
    g_aRefPos[1] = 1;
    g_aRefColor[1] = 0;
    g_aRefPos[2] = nWidth + 1;
    g_aRefColor[2] = 1;

    CodedInput& input = files.Input();
    RunWriter& writer = files.Writer();
    MmrState s;
    s.nWidth = nWidth;
    DecodeOutcome outcome = DecodeOutcome::kEndOfPage;
    for (;;) {
        const int nByte = input.Next();
        if (nByte < 0) {
            outcome = files.InputEndOutcome();
            break;
        }
        bool bStop = false;
        for (int nBit = 0; nBit < 8; ++nBit) {
            if (MmrBit(s, writer, (nByte >> nBit) & 1, &outcome) == BitResult::kStop) {
                bStop = true;
                break;
            }
        }
        if (bStop) {
            // An invalid code is reported to the debug trace, never to the
            // host's standard output.
            if (outcome == DecodeOutcome::kInvalidCode) platform::DebugTrace(" ERROR ");
            break;
        }
        if (s.nEolCount == 2 || s.bUncompressed) {
            outcome = s.nEolCount == 2 ? DecodeOutcome::kEndOfPage : DecodeOutcome::kUncompressed;
            break;
        }
    }
    files.Finish(outcome);
}

}  // namespace qm
