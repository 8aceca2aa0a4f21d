/*
 * Holds the process-wide outcome of the last decode and manages the pair of streams a decode reads
 * and writes. Constructing DecodeFiles opens both and bounds the output by the current page;
 * Finish flushes, closes and records the outcome, and the destructor closes whatever is still
 * open.
 */
#include <atomic>

#include "decode/decoders.h"
#include "exports/globals.h"
#include "quelmorn/platform.h"

namespace qm {

int g_aCurPos[kMaxElements];
int g_aCurColor[kMaxElements];
int g_aRefPos[kMaxElements];
int g_aRefColor[kMaxElements];

namespace {
// One value shared by all threads: the latest store wins, whichever decode made it.
std::atomic<int> g_nDecodeOutcome{static_cast<int>(DecodeOutcome::kNone)};
}  // namespace

DecodeOutcome LastDecodeOutcome() {
    return static_cast<DecodeOutcome>(g_nDecodeOutcome.load());
}

void SetDecodeOutcome(DecodeOutcome outcome) {
    g_nDecodeOutcome.store(static_cast<int>(outcome));
}

const char* DecodeOutcomeText(DecodeOutcome outcome) {
    switch (outcome) {
        case DecodeOutcome::kNone: return "no decode has run";
        case DecodeOutcome::kEndOfPage: return "end of page";
        case DecodeOutcome::kEndOfInput: return "the data ended before the end-of-page mark";
        case DecodeOutcome::kInvalidCode: return "invalid code";
        case DecodeOutcome::kInvalidData: return "invalid line data";
        case DecodeOutcome::kUncompressed: return "uncompressed mode is not supported";
        case DecodeOutcome::kCancelled: return "cancelled";
        case DecodeOutcome::kInputOpenFailed: return "the coded page file cannot be opened";
        case DecodeOutcome::kOutputOpenFailed: return "the decoded page file cannot be made";
        case DecodeOutcome::kReadFailed: return "reading the coded page file failed";
        case DecodeOutcome::kWriteFailed: return "writing the decoded page file failed";
        case DecodeOutcome::kNoDecoder: return "no decoder for this page";
        case DecodeOutcome::kNoMemory: return "out of memory";
    }
    // Reached only by a value that is none of the enumerators above, such as one cast from an int.
    return "unknown outcome";
}

// The output is opened only once the input is open, so a missing input does not truncate an
// existing output file.
DecodeFiles::DecodeFiles(const char* pszIn, const char* pszOut)
    : m_pIn(pszIn != nullptr ? platform::OpenStream(pszIn, platform::OpenMode::Read) : nullptr),
      m_pOut(m_pIn != nullptr && pszOut != nullptr
                 ? platform::OpenStream(pszOut, platform::OpenMode::ReadWriteTruncate)
                 : nullptr),
      m_input(m_pIn),
      m_output(m_pOut) {
    m_writer.pOut = &m_output;
    if (const PageInfo* pPage = g_pCurPage.load()) {
        // Rounds up to whole bytes: 1728 pixels take 216 bytes, 1729 take 217. The LL constant
        // widens the sum before it could overflow an int.
        const long long rowBytes = pPage->nWidth > 0 ? (pPage->nWidth + 7LL) / 8 : 0;
        // kMaxDecodedRows is a floor here: a shorter page still gets that many rows, and only a
        // taller one raises the limit.
        const long long rows = pPage->nHeight > kMaxDecodedRows ? pPage->nHeight : kMaxDecodedRows;
        m_output.SetLimit(rowBytes * rows);
    }
    if (m_pIn == nullptr) {
        platform::DebugTrace("Decode: cannot open the coded page file %s\n", pszIn ? pszIn : "(null)");
        SetDecodeOutcome(DecodeOutcome::kInputOpenFailed);
    } else if (m_pOut == nullptr) {
        platform::DebugTrace("Decode: cannot open the decoded page file %s\n",
                             pszOut ? pszOut : "(null)");
        SetDecodeOutcome(DecodeOutcome::kOutputOpenFailed);
        // Keeps the rule that both streams are open or both are null.
        std::fclose(m_pIn);
        m_pIn = nullptr;
    }
}

// Finish nulls both pointers, so nothing is closed twice. Without Finish the streams are closed
// here, but the recorded outcome stays as it was.
DecodeFiles::~DecodeFiles() {
    if (m_pOut != nullptr) {
        m_output.Flush();
        std::fclose(m_pOut);
    }
    if (m_pIn != nullptr) std::fclose(m_pIn);
}

void DecodeFiles::Finish(DecodeOutcome outcome) {
    bool bWriteOk = true;
    if (m_pOut != nullptr) {
        bWriteOk = m_output.Flush();
        // Closing can fail as well, so its result counts as part of the writing.
        if (std::fclose(m_pOut) != 0) bWriteOk = false;
        m_pOut = nullptr;
    }
    if (m_pIn != nullptr) {
        std::fclose(m_pIn);
        m_pIn = nullptr;
    }
    // A failed write outranks an exceeded limit, and either replaces the decoder's own result:
    // kEndOfPage with the limit exceeded is recorded as kInvalidData.
    if (!bWriteOk) outcome = DecodeOutcome::kWriteFailed;
    else if (m_output.OverLimit()) outcome = DecodeOutcome::kInvalidData;
    SetDecodeOutcome(outcome);
}

}  // namespace qm
