#include "decode/line_engine.h"

namespace qm {

namespace {

template <bool bChecked>
[[gnu::always_inline]] inline void Fill(PixelWriter& writer, const ElementKey* pLine, int nElements, int nPixels,
                                        int nLead) {
    int nAt = 1;  // the next pixel's position
    int nRunColour = nLead;
    for (int k = 1; k <= nElements; ++k) {
        const int nPos = KeyPos(pLine[k]);
        if constexpr (bChecked) {
            if (!writer.Put(nPos - nAt, nRunColour)) return;
        } else {
            writer.PutWithin(static_cast<unsigned>(nPos - nAt), nRunColour);
        }
        nAt = nPos;
        nRunColour = pLine[k] & 1;
    }
    if constexpr (bChecked)
        writer.Put(nPixels + 1 - nAt, nRunColour);
    else
        writer.PutWithin(static_cast<unsigned>(nPixels + 1 - nAt), nRunColour);
}

}  // namespace

void FillLine(PixelWriter& writer, const ElementKey* pLine, int nElements, int nPixels, int nLead) {
    if (static_cast<std::uint64_t>(nPixels) <= writer.Room())
        Fill<false>(writer, pLine, nElements, nPixels, nLead);
    else
        Fill<true>(writer, pLine, nElements, nPixels, nLead);
}

}  // namespace qm
