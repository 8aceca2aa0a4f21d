/*
 * Runs one page decode from a coded file to a new temporary file. The path slot passed in is
 * reused for the output path, a PageDecoder does the work, and the result travels through
 * SetDecodeOutcome, since the return value is 1 on every path. A null slot returns before any
 * outcome is set.
 */
#include "decode/decode.h"

#include <cstdlib>

#include "base/file_failure.h"
#include "decode/decoders.h"
#include "quelmorn/system.h"

namespace qm {

CDecode::~CDecode() = default;

int CDecode::Decompress(char** ppszPath) {
    if (ppszPath == nullptr) return 1;
    // Saved before the slot is overwritten, because the decode and the deletion at the end still
    // need it.
    const char* pszIn = *ppszPath;

    char* pszOut = static_cast<char*>(std::malloc(MAX_PATH));
    *ppszPath = pszOut;
    if (pszOut == nullptr) {
        platform::DebugTrace("Decompress: no memory for the path buffer\n");
        SetDecodeOutcome(DecodeOutcome::kNoMemory);
        return 1;
    }
    pszOut[0] = '\0';

    char szTempDir[MAX_PATH] = "";
    // The caller reports a directory whose path leaves no room for the file.
    bool bHaveOutput = GetTempPathForFiles(szTempDir, false) > 0 &&
                       GetTempFileNameA(szTempDir, "DEC", 0, pszOut) != 0;
    if (!bHaveOutput) {
        pszOut[0] = '\0';
        platform::DebugTrace("Decompress: no temporary file for the decoded page\n");
        SetDecodeOutcome(DecodeOutcome::kOutputOpenFailed);
    } else {
        const PageInfo* pPage = m_pPage;
        // T.6 lines end only when their pixel count reaches the width, so that coding needs a
        // record; the others run with width 0.
        if (m_nCompress == kCompressMMR && pPage == nullptr) {
            platform::DebugTrace("Decompress: no page record for the line width\n");
            SetDecodeOutcome(DecodeOutcome::kNoDecoder);
        } else if (m_nCompress < kCompressMH || m_nCompress > kCompressMMR) {
            SetDecodeOutcome(DecodeOutcome::kNoDecoder);
        } else {
            PageDecoder decoder(m_nCompress, pPage != nullptr ? pPage->nWidth : 0);
            decoder.SetPixelLimit(PageRecordPixelLimit(pPage));
            decoder.SetCancelFlag(m_pCancel);
            SetDecodeOutcome(decoder.DecodeFile(pszIn, pszOut));
        }
    }

    // Reached after failed decodes too; a failed deletion is traced and leaves the outcome
    // unchanged.
    if (pszIn != nullptr && DeleteFileA(pszIn) == 0)
        platform::DebugTrace("Decompress: cannot delete the coded page file %s\n", pszIn);
    return 1;
}

}  // namespace qm
