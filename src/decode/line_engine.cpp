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

}  // namespace

void FillLine(PixelWriter& writer, const ElementKey* pLine, int nElements, int nPixels, int nLead) {
    if (static_cast<std::uint64_t>(nPixels) > writer.Room()) {
        // The line crosses the page's limit: cut there.
        ForEachRun(pLine, nElements, nPixels, nLead, [&](int n, int nColour) { return writer.Put(n, nColour); });
        return;
    }
    // The page takes the whole line: on a copy of the writer's state, which
    // stays in registers.
    PixelWindow w = writer.Take();
    ForEachRun(pLine, nElements, nPixels, nLead, [&](int n, int nColour) {
        PixelWriter::Append(w, static_cast<unsigned>(n), nColour);
        return true;
    });
    writer.Give(w);
}

}  // namespace qm
