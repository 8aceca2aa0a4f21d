// T.4 one-dimensional decoding (modified Huffman), a code at a time.
//
// Same decoded page file and outcome as DecodeMH on every input; see
// fast_decode.h for how codes are recognised.
#include <bit>

#include "decode/code_tables.h"
#include "decode/fast_decode.h"

namespace qm {

using fastdecode::BitInput;
using fastdecode::CodeEntry;

void DecodeMHFast(const char* pszIn, const char* pszOut) {
    DecodeFiles files(pszIn, pszOut);
    if (!files.IsOpen()) return;
    BuildLookup(g_mhCodes);  // leaves the shared tables as the per-bit decoder does
    const fastdecode::CodeTables& tables = fastdecode::Tables();

    BitInput bits(files.Input(), /*bCheckCancel=*/true);
    RunWriter& writer = files.Writer();
    int nColour = 0;    // 0 white, 1 black
    int nRun = 0;       // pixels gathered from make-up codes
    int nEolCount = 0;  // end-of-line codes since the last terminating code

    DecodeOutcome outcome = DecodeOutcome::kEndOfPage;
    for (;;) {
        if (nEolCount == 6) break;  // end of page
        const int nHeld = bits.Ensure();
        const CodeEntry entry = tables.mhRun[nColour].Find(bits.Peek());
        if (nHeld == 0 || entry.nLength > nHeld) {  // the data end inside this code
            outcome = bits.EndOutcome();
            break;
        }
        bits.Skip(entry.nLength);
        if (entry.nKind == fastdecode::kMatch) {
            if (entry.nValue == kEndOfLineRun) {
                ++nEolCount;
                nRun = 0;
                nColour = 0;
            } else if (entry.nValue >= 64) {
                nRun += entry.nValue;
                if (nRun > kMaxLinePixels) {
                    outcome = DecodeOutcome::kInvalidData;
                    break;
                }
            } else {
                nRun += entry.nValue;
                fastdecode::PutRun(writer, nRun, nColour);
                nRun = 0;
                nColour ^= 1;
                nEolCount = 0;
            }
            continue;
        }
        if (entry.nKind == fastdecode::kInvalid) {
            outcome = DecodeOutcome::kInvalidCode;
            break;
        }
        // Fill: 0 bits up to the 1 that ends the end-of-line code.
        bool bEnded = false;
        for (;;) {
            const int nFillHeld = bits.EnsureMany();
            if (nFillHeld == 0) {
                bEnded = true;
                break;
            }
            const std::uint64_t word = bits.Peek();
            const int nZeros = word == 0 ? 64 : std::countr_zero(word);
            if (nZeros >= nFillHeld) {
                bits.Skip(nFillHeld);
                continue;
            }
            bits.Skip(nZeros + 1);
            break;
        }
        if (bEnded) {
            outcome = bits.EndOutcome();
            break;
        }
        ++nEolCount;
        nColour = 0;
        nRun = 0;
    }
    files.Finish(outcome);
}

}  // namespace qm
