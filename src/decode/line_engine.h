// What the two-dimensional decoders (T.4 modified READ and T.6) do with the
// lines once they have a code: changing elements, b1 and b2, runs from a0 to
// a1, line ends. One object per decode; the line buffers belong to it and are
// swapped, not copied, when a line ends.
#pragma once

#include <utility>
#include <vector>

#include "decode/code_tables.h"
#include "decode/decoders.h"
#include "decode/pixel_writer.h"

namespace qm {

constexpr bool SameModeNumbers() {
    constexpr int kMr[] = {kMrV0, kMrVR1, kMrVL1, kMrPass, kMrVR2, kMrVL2, kMrVR3, kMrVL3};
    constexpr int kMmr[] = {kMmrV0, kMmrVR1, kMmrVL1, kMmrPass, kMmrVR2, kMmrVL2, kMmrVR3, kMmrVL3};
    for (int i = 0; i < 8; ++i)
        if (kMr[i] != kMmr[i]) return false;
    return true;
}
static_assert(SameModeNumbers(), "the vertical and pass modes share their numbers in both code sets");

// The two lines of a decode: the one being decoded and its reference line.
struct LineBuffers {
    std::vector<Element> a = std::vector<Element>(kMaxElements);
    std::vector<Element> b = std::vector<Element>(kMaxElements);
};

class LineEngine {
public:
    // nLineLimit: the most pixels a line may hold (the width in T.6).
    // The line engine owns the run writer (all of it lives in the decoder's
    // frame, in registers).
    LineEngine(LineBuffers& buffers, PageSink& sink, std::uint64_t nLimitPixels, int nLineLimit)
        : m_pCur(buffers.a.data()), m_pRef(buffers.b.data()), m_writer(sink, nLimitPixels), m_nLineLimit(nLineLimit) {
        m_pRef[0] = m_pRef[1] = Element{0, 0};  // no reference line yet: count 0
    }

    // The imaginary white line above the first line of T.6.
    void StartWhiteReference(int nWidth) {
        m_pRef[0] = Element{2, 2};
        m_pRef[1] = Element{1, 0};
        m_pRef[2] = Element{nWidth + 1, 1};
    }

    // The state the modes work on: a0 (0 before the first pixel), the colour
    // of the run that starts at a0, the pixels of the line so far.
    int a0 = 0;
    int nColour = 0;
    int nPixels = 0;

    // Whether n more pixels fit in the line.
    bool Fits(int n) const { return n <= m_nLineLimit - nPixels; }
    // The run from a0 to a1 (negative when a1 lies left of a0).
    int RunTo(int a1) const { return a0 == 0 ? a1 - 1 : a1 - a0; }

    // Writes n pixels of a colour, first recording their changing element
    // when bRecord is set. False when the line cannot take them (too long, too
    // many runs) or the page takes no more pixels: the data are invalid.
    bool PutRun(int n, int nRunColour, bool bRecord) {
        if (!Fits(n)) return false;
        if (bRecord) {
            if (m_nNext > kMaxRunsPerLine) return false;
            m_pCur[m_nNext++] = Element{nPixels + 1, nRunColour};
        }
        nPixels += n;
        return m_writer.Put(n, nRunColour);
    }

    // Appends the terminator, makes the line the reference line and starts
    // the next line.
    void EndLine() {
        m_pCur[m_nNext] = Element{nPixels + 1, 0};
        m_pCur[0] = Element{m_nNext, m_nNext};
        std::swap(m_pCur, m_pRef);
        nPixels = 0;
        a0 = 0;
        nColour = 0;
        m_nNext = 1;
        m_nRefIndex = 1;
        m_nSearchStart = 1;
        m_nSearchA0 = 0;
    }

    // T.4: b1 is the first changing element of the reference line right of
    // a0 whose colour differs from the current colour, b2 the element after
    // it; both the terminator when none qualifies. The search stands as if it
    // ran from the first element every time, but skips the elements that an
    // earlier search on this line already found at or left of a0 (positions
    // rise along a line, so they cannot qualify again): same result, without
    // walking the line from its start for every mode.
    void FindB1B2(int* b1, int* b2) {
        const int nCount = m_pRef[0].nPos;
        int k = a0 >= m_nSearchA0 ? m_nSearchStart : 1;
        while (k < nCount && m_pRef[k].nPos <= a0) ++k;
        m_nSearchStart = k;
        m_nSearchA0 = a0;
        while (k < nCount && m_pRef[k].nColour == nColour) ++k;
        *b1 = m_pRef[k].nPos;
        *b2 = k < nCount ? m_pRef[k + 1].nPos : *b1;
    }

    // T.6: the same test, but the search resumes two elements before where
    // the last one on this line stopped (from the first element while that
    // is 3 or less), as the decoded pages of corrupt data depend on it. The
    // elements it passes over at or left of a0 are not walked again: the
    // positions of a line never fall, so they form the line's first elements,
    // and the search starts behind them (m_nAbove, found again from the first
    // element when a0 has moved left, which only modes after an end-of-line
    // code can do). Same b1, b2 and stopping point as the walk.
    void FindB1B2Resumed(int* b1, int* b2) {
        const int nCount = m_pRef[0].nPos;
        int q = a0 >= m_nSearchA0 ? m_nSearchStart : 1;
        while (q < nCount && m_pRef[q].nPos <= a0) ++q;
        m_nSearchStart = q;
        m_nSearchA0 = a0;
        int k = m_nRefIndex > 3 ? m_nRefIndex - 2 : 1;
        if (k < q) k = q;
        while (k < nCount && m_pRef[k].nColour == nColour) ++k;
        *b1 = m_pRef[k].nPos;
        if (k >= nCount) {
            *b2 = *b1;
            m_nRefIndex = k;
        } else {
            *b2 = m_pRef[k + 1].nPos;
            m_nRefIndex = k + 1;
        }
    }

    // a1 of a vertical mode (mode numbers 1, 3, 4, 6..9 of both code sets),
    // or b2 for a pass (5).
    static int A1(int nMode, int b1, int b2) {
        switch (nMode) {
            case kMrV0: return b1;
            case kMrVR1: return b1 + 1;
            case kMrVL1: return b1 - 1;
            case kMrVR2: return b1 + 2;
            case kMrVL2: return b1 - 2;
            case kMrVR3: return b1 + 3;
            case kMrVL3: return b1 - 3;
            default: return b2;  // pass
        }
    }

    PixelWriter& Writer() { return m_writer; }

    std::vector<Element> ReferenceLine() const {
        return std::vector<Element>(m_pRef + 1, m_pRef + 1 + m_pRef[0].nPos);
    }

private:
    Element* m_pCur;
    Element* m_pRef;
    PixelWriter m_writer;
    const int m_nLineLimit;
    int m_nNext = 1;         // index of the next element of the current line
    int m_nRefIndex = 1;     // T.6: where the last b1 search stopped
    int m_nSearchStart = 1;  // every element before it lies at or left of m_nSearchA0
    int m_nSearchA0 = 0;
};

}  // namespace qm
