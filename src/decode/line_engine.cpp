#include "decode/line_engine.h"

namespace qm {

namespace {

// Hands each run of a line to put(pixels, colour) while it returns true:
// nLead's colour up to the first element, each element's colour from its
// position to the next element's, the last up to the line's end.
template <class Put>
[[gnu::always_inline]] inline void ForEachRun(const ElementKey* pLine, int nElements, int nPixels, int nLead, Put put) {
    int nAt = 1;  // the next pixel's position
    int nRunColour = nLead;
    for (int k = 1; k <= nElements; ++k) {
        const int nPos = KeyPos(pLine[k]);
        if (!put(nPos - nAt, nRunColour)) return;
        nAt = nPos;
        nRunColour = pLine[k] & 1;
    }
    put(nPixels + 1 - nAt, nRunColour);
}

// Marks the pixels where the line's colour changes: at each element whose
// colour differs from the colour before it. bAlternating: the caller knows
// that from the second element on each element's colour differs from the one
// before and that it stands at least a pixel right of it, so that no colour
// but the first element's is read. The elements take turns over the
// kMarkArrays arrays of pMarks (all 0 before; nPixels / 64 + 1 words each,
// the earliest pixel of each in bit 63: an element may stand right behind
// the last pixel); the XOR of the arrays holds all the marks. Elements close
// together mark the same word, each update reading what the one before
// wrote; one array per turn makes as many such chains, which the processor
// overlaps (four took a third less time than two on a halftone; eight no
// less than four). A prefix XOR along the words then turns the marks into
// colours (LineWord). Dense lines, such as halftones, take a few operations
// per element instead of a run each.
template <bool bAlternating>
void MarkChanges(std::uint64_t* pMarks, const ElementKey* pLine, int nElements, int nLead) {
    // The pixel's index unsigned (positions start at 1), and each array by
    // a pointer of its own: no sign extension and no offset per element.
    auto mark = [](std::uint64_t* pWords, ElementKey key, ElementKey nBefore, bool bKnown) {
        const auto x = static_cast<unsigned>(KeyPos(key) - 1);
        const std::uint64_t nChange = bKnown ? 1 : static_cast<std::uint64_t>((key ^ nBefore) & 1);
        pWords[x >> 6] ^= nChange << (63 - (x & 63));
    };
    static_assert(kMarkArrays == 4, "the loop below takes four elements a turn");
    std::uint64_t* const apArrays[kMarkArrays] = {pMarks, pMarks + kMarkWords, pMarks + 2 * kMarkWords,
                                                  pMarks + 3 * kMarkWords};
    if (nElements == 0) return;
    mark(apArrays[0], pLine[1], nLead, false);
    int k = 2;
    for (; k + 3 <= nElements; k += 4) {
        mark(apArrays[1], pLine[k], pLine[k - 1], bAlternating);
        mark(apArrays[2], pLine[k + 1], pLine[k], bAlternating);
        mark(apArrays[3], pLine[k + 2], pLine[k + 1], bAlternating);
        mark(apArrays[0], pLine[k + 3], pLine[k + 2], bAlternating);
    }
    for (; k <= nElements; ++k) mark(apArrays[k & 3], pLine[k], pLine[k - 1], bAlternating);
}

// The pixels of a word of marks, given the colour of the pixel before it
// (all 0 or all 1 bits), which it leaves as its last pixel's colour.
inline std::uint64_t LineWord(std::uint64_t nMarks, std::uint64_t& nCarry) {
    std::uint64_t n = nMarks;
    n ^= n >> 1;
    n ^= n >> 2;
    n ^= n >> 4;
    n ^= n >> 8;
    n ^= n >> 16;
    n ^= n >> 32;
    n ^= nCarry;
    nCarry = 0 - (n & 1);
    return n;
}

}  // namespace

void FillLine(PixelWriter& writer, std::uint64_t* pMarks, const ElementKey* pLine, int nElements, int nPixels,
              int nLead, bool bAlternating) {
    if (static_cast<std::uint64_t>(nPixels) > writer.Room()) {
        // The line crosses the page's limit: cut there.
        ForEachRun(pLine, nElements, nPixels, nLead, [&](int n, int nColour) { return writer.Put(n, nColour); });
        return;
    }
    // The page takes the whole line.
    if (nPixels <= kMaxWordLinePixels && nElements * 64 >= nPixels) {
        // On a copy of the writer's state, given back whole at the end (once
        // per line; the run path below does without it).
        PixelWindow w = writer.Take();
        if (bAlternating)
            MarkChanges<true>(pMarks, pLine, nElements, nLead);
        else
            MarkChanges<false>(pMarks, pLine, nElements, nLead);
        // Each word of marks is cleared as it is read (a store the prefix
        // XOR's chain hides), so that the next line finds them all 0 without
        // clearing them first; the last word is read only when the line ends
        // inside it.
        std::uint64_t nCarry = nLead != 0 ? ~std::uint64_t{0} : 0;
        PixelWriter::AppendWords(w, static_cast<std::uint64_t>(nPixels), [&](std::uint64_t i) {
            std::uint64_t nMarks = 0;
            for (int j = 0; j < kMarkArrays; ++j) {
                nMarks ^= pMarks[j * kMarkWords + i];
                pMarks[j * kMarkWords + i] = 0;
            }
            return LineWord(nMarks, nCarry);
        });
        for (int j = 0; j < kMarkArrays; ++j) pMarks[j * kMarkWords + nPixels / 64] = 0;
        writer.Give(w);
        return;
    }
    // On the writer's own state: a long run hands it to a call by address
    // anyway, and a copy given back whole would be read right after the
    // narrower stores of the last run, which the processor cannot forward.
    ForEachRun(pLine, nElements, nPixels, nLead, [&](int n, int nColour) {
        writer.AppendRun(static_cast<unsigned>(n), nColour);
        return true;
    });
}

}  // namespace qm
