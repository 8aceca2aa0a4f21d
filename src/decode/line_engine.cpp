#include "decode/line_engine.h"

#include <bit>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The marks of 64 pixels from their bytes, the earliest pixel in bit 63;
// clears the bytes.
inline std::uint64_t TakeMarks(std::uint8_t* pBytes) {
    std::uint64_t nBits = 0;  // byte b's mark in bit b
#if defined(__SSE2__)
    for (int i = 0; i < 4; ++i) {
        auto* const p = reinterpret_cast<__m128i*>(pBytes + 16 * i);
        nBits |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_loadu_si128(p))))
                 << (16 * i);
        _mm_storeu_si128(p, _mm_setzero_si128());
    }
#else
    for (int i = 0; i < 8; ++i) {
        std::uint64_t nWord;
        std::memcpy(&nWord, pBytes + 8 * i, 8);
        if constexpr (std::endian::native == std::endian::big) nWord = __builtin_bswap64(nWord);
        // Byte j's top bit to bit 56 + j: no two products meet, so no carry.
        nBits |= (((nWord >> 7) & 0x0101010101010101) * 0x0102040810204080) >> 56 << (8 * i);
    }
    std::memset(pBytes, 0, 64);
#endif
    // Pixel x's byte is x ^ 7: its mark is now in bit 63 - x.
    return __builtin_bswap64(nBits);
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

void FillLine(PixelWriter& writer, std::uint8_t* pMarks, const ElementKey* pLine, int nElements, int nPixels,
              int nLead) {
    const bool bFits = static_cast<std::uint64_t>(nPixels) <= writer.Room();
    if (bFits && nPixels <= kMaxWordLinePixels && nElements * 64 >= nPixels) {
        // The page takes the whole line, and it holds enough elements: a
        // word at a time, on a copy of the writer's state, given back whole
        // at the end (once per line; the run path below does without it).
        PixelWindow w = writer.Take();
        if (nElements != 0) pMarks[MarkByte(pLine[1])] ^= Change(nLead, pLine[1]);
        // The marks are cleared as they are read, so that the next line
        // finds them all 0 without clearing them first; the last word is
        // read only when the line ends inside it.
        std::uint64_t nCarry = nLead != 0 ? ~std::uint64_t{0} : 0;
        PixelWriter::AppendWords(w, static_cast<std::uint64_t>(nPixels), [&](std::uint64_t i) {
            return LineWord(TakeMarks(pMarks + 64 * i), nCarry);
        });
        if (nPixels % 64 == 0) TakeMarks(pMarks + 64 * (nPixels / 64));
        writer.Give(w);
        return;
    }
    if (!bFits) {
        // The line crosses the page's limit: cut there.
        ForEachRun(pLine, nElements, nPixels, nLead, [&](int n, int nColour) { return writer.Put(n, nColour); });
    } else {
        // On the writer's own state: a long run hands it to a call by
        // address anyway, and a copy given back whole would be read right
        // after the narrower stores of the last run, which the processor
        // cannot forward.
        ForEachRun(pLine, nElements, nPixels, nLead, [&](int n, int nColour) {
            writer.AppendRun(static_cast<unsigned>(n), nColour);
            return true;
        });
    }
    // The marks were not read.
    for (int k = 1; k <= nElements; ++k)
        if (HasMark(pLine[k])) pMarks[MarkByte(pLine[k])] = 0;
}

}  // namespace qm
