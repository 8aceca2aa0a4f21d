// The decoder front end: turns one coded page file into a decoded page file in
// the temporary directory.
#pragma once

#include <atomic>

#include "base/page_info.h"

namespace qm {

// Compression types of a page record (PageInfo::nCompress).
inline constexpr int kCompressMH = 1;   // ITU-T T.4 one-dimensional coding
inline constexpr int kCompressMR = 2;   // ITU-T T.4 two-dimensional coding
inline constexpr int kCompressMMR = 3;  // ITU-T T.6 coding

class CDecode {
public:
    // The page's record gives the T.6 line width and the page's pixel limit
    // (null: no record); the one- and two-dimensional decoders stop when
    // *pCancel becomes non-zero (null: never).
    explicit CDecode(int nCompress, const PageInfo* pPage = nullptr, const std::atomic<int>* pCancel = nullptr)
        : m_nCompress(nCompress), m_pPage(pPage), m_pCancel(pCancel) {}
    virtual ~CDecode();

    // On entry *ppszPath is the path of the coded page file (the caller's
    // string, neither changed nor released). On return it points to a new
    // malloc'ed buffer of MAX_PATH characters holding the path of the decoded
    // page file (prefix "DEC" in the temporary directory), which the caller
    // releases with free(); the coded page file is deleted. The buffer holds ""
    // when no temporary file could be made, and *ppszPath is null when no
    // buffer could be allocated (the coded file is then left in place).
    // Always returns 1; LastDecodeOutcome() tells how the
    // decode ended.
    int Decompress(char** ppszPath);

    int m_nCompress;  // 1 MH, 2 MR, 3 MMR
    const PageInfo* m_pPage;
    const std::atomic<int>* m_pCancel;
};

}  // namespace qm
