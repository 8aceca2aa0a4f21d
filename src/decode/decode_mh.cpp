// T.4 one-dimensional decoding (modified Huffman).
//
// Every line is a sequence of alternating white and black runs starting with a
// white run; lines are separated by end-of-line codes, and six end-of-line
// codes with no terminating code between them end the page. No line is
// compared with a width: a line is as long as its runs add up to.
#include "decode/code_tables.h"
#include "decode/decoders.h"
#include "exports/globals.h"

namespace qm {

void DecodeMH(const char* pszIn, const char* pszOut) {
    DecodeFiles files(pszIn, pszOut);
    if (!files.IsOpen()) return;
    BuildLookup(g_mhCodes);

    CodedInput& input = files.Input();
    RunWriter& writer = files.Writer();
    int nCode = 1;     // code bits behind a leading 1: the lookup index
    int nLength = 0;   // bits gathered for the current code (saturates; only
                       // values up to 14 are ever compared)
    int nColour = 0;   // 0 white, 1 black
    int nRun = 0;      // pixels gathered from make-up codes
    int nEolCount = 0; // end-of-line codes since the last terminating code
    int bFill = 0;     // skipping fill bits up to the 1 of an end-of-line code

    DecodeOutcome outcome = DecodeOutcome::kEndOfPage;
    for (;;) {
        if (nEolCount == 6) break;  // end of page: the next byte is never needed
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
            if (nEolCount == 6) break;
            const int bit = (nByte >> nBit) & 1;
            if (nLength < 64) ++nLength;
            if (bFill) {
                if (bit) {
                    bFill = 0;
                    ++nEolCount;
                    nColour = 0;
                    nRun = 0;
                    nLength = 0;
                }
                continue;
            }
            nCode = nCode * 2 + bit;
            if (nLength == 1) continue;
            if (nColour == 0 && (nLength == 2 || nLength == 3 || nLength == 10 || nLength == 13))
                continue;
            if (nLength == 12 && nCode == 4096) {  // twelve 0 bits
                bFill = 1;
                nCode = 1;
                continue;
            }
            if (nLength == 14) {
                outcome = DecodeOutcome::kInvalidCode;
                bStop = true;
                break;
            }
            const RunLookup& entry = nColour ? g_aBlackLookup[nCode] : g_aWhiteLookup[nCode];
            if (!entry.bValid) continue;
            nCode = 1;
            nLength = 0;
            if (entry.nRun == kEndOfLineRun) {
                ++nEolCount;
                nRun = 0;
                nColour = 0;
            } else if (entry.nRun >= 64) {
                nRun += entry.nRun;
                if (nRun > kMaxLinePixels) {
                    outcome = DecodeOutcome::kInvalidData;
                    bStop = true;
                    break;
                }
            } else {
                nRun += entry.nRun;
                WriteRun(writer, nRun, nColour);
                nRun = 0;
                nColour ^= 1;
                nEolCount = 0;
            }
        }
        if (bStop) break;
    }
    files.Finish(outcome);
}

}  // namespace qm
