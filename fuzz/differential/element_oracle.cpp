// The decoders as they stood before the line engine kept its state in
// registers (commit 3dbc4e9's engine): element by element, codes read a bit
// at a time, every limit checked at every run. Kept unchanged as the oracle
// that the differential target holds the library's decoders against, so that
// a faster engine must give the same decoded page and outcome on every input,
// corrupt ones above all. It is test code: nothing of the library uses it.
#include "element_oracle.h"

#include <memory>
#include <utility>

#include "decode/code_reader.h"
#include "decode/code_tables.h"
#include "decode/decode.h"
#include "decode/pixel_writer.h"

namespace qm::oracle {

namespace {

// Bits from memory, least significant first, one at a time; codes by the
// library's per-bit recognition (CodeGatherer).
class Reader {
public:
    Reader(const std::uint8_t* pData, std::size_t nSize) : m_pNext(pData), m_pEnd(pData + nSize) {}
    int NextBit() {
        if (m_nLeft == 0) {
            if (m_bStopped || m_pNext == m_pEnd) return -1;
            m_nByte = *m_pNext++;
            m_nLeft = 8;
        }
        const int bit = m_nByte & 1;
        m_nByte >>= 1;
        --m_nLeft;
        return bit;
    }
    CodeEntry Next(CodeSel sel) {
        CodeGatherer gatherer(sel);
        for (;;) {
            const int bit = NextBit();
            if (bit < 0) return CodeEntry{0, 0, kEnd};
            const CodeEntry entry = gatherer.Step(bit);
            if (entry.nKind != kGoOn) return entry;
        }
    }
    bool SkipFill() {
        for (;;) {
            const int bit = NextBit();
            if (bit < 0) return false;
            if (bit == 1) return true;
        }
    }
    void StopAtByteEnd() { m_bStopped = true; }
    DecodeOutcome EndOutcome() const { return m_bStopped ? DecodeOutcome::kUncompressed : DecodeOutcome::kEndOfInput; }

private:
    const std::uint8_t* m_pNext;
    const std::uint8_t* m_pEnd;
    int m_nByte = 0;
    int m_nLeft = 0;
    bool m_bStopped = false;
};

struct LineBuffers {
    std::vector<Element> a = std::vector<Element>(kMaxElements);
    std::vector<Element> b = std::vector<Element>(kMaxElements);
};
class LineEngine {
public:
    // nLineLimit: the most pixels a line may hold (the width in T.6).
    LineEngine(LineBuffers& buffers, PixelWriter& writer, int nLineLimit)
        : m_pCur(buffers.a.data()), m_pRef(buffers.b.data()), m_writer(writer), m_nLineLimit(nLineLimit) {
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
    // is 3 or less), as the decoded pages of corrupt data depend on it.
    void FindB1B2Resumed(int* b1, int* b2) {
        const int nCount = m_pRef[0].nPos;
        int k = m_nRefIndex > 3 ? m_nRefIndex - 2 : 1;
        for (;;) {
            *b1 = m_pRef[k].nPos;
            if (k >= nCount) {
                *b2 = *b1;
                break;
            }
            *b2 = m_pRef[k + 1].nPos;
            const int nRefColour = m_pRef[k].nColour;
            ++k;
            if (*b1 > a0 && nRefColour != nColour) break;
        }
        m_nRefIndex = k;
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

    std::vector<Element> ReferenceLine() const {
        return std::vector<Element>(m_pRef + 1, m_pRef + 1 + m_pRef[0].nPos);
    }

private:
    Element* m_pCur;
    Element* m_pRef;
    PixelWriter& m_writer;
    const int m_nLineLimit;
    int m_nNext = 1;         // index of the next element of the current line
    int m_nRefIndex = 1;     // T.6: where the last b1 search stopped
    int m_nSearchStart = 1;  // T.4: every element before it lies at or left of m_nSearchA0
    int m_nSearchA0 = 0;
};


// ---- T.4 one-dimensional coding (modified Huffman) ----
//
// Every line is a sequence of alternating white and black runs starting with
// a white run; lines are separated by end-of-line codes, and six end-of-line
// codes with no terminating code between them end the page. No line is
// compared with a width.
template <class Reader>
DecodeOutcome DecodeMh(Reader& reader, PixelWriter& writer) {
    int nColour = 0;    // 0 white, 1 black
    int nRun = 0;       // pixels gathered from make-up codes
    int nEolCount = 0;  // end-of-line codes since the last terminating code
    for (;;) {
        if (nEolCount == 6) return DecodeOutcome::kEndOfPage;
        const CodeEntry entry = reader.Next(RunSel(kSelMhWhite, nColour));
        switch (entry.nKind) {
            case kMatch:
                if (entry.nValue == kEndOfLineRun) {
                    ++nEolCount;
                    nRun = 0;
                    nColour = 0;
                } else if (entry.nValue >= 64) {
                    nRun += entry.nValue;
                    if (nRun > kMaxLinePixels) return DecodeOutcome::kInvalidData;
                } else {
                    if (!writer.Put(nRun + entry.nValue, nColour)) return DecodeOutcome::kInvalidData;
                    nRun = 0;
                    nColour ^= 1;
                    nEolCount = 0;
                }
                break;
            case kFill:  // 0 bits up to the 1 that ends the end-of-line code
                if (!reader.SkipFill()) return reader.EndOutcome();
                ++nEolCount;
                nColour = 0;
                nRun = 0;
                break;
            case kInvalid:
                return DecodeOutcome::kInvalidCode;
            default:
                return reader.EndOutcome();
        }
    }
}

// ---- T.4 two-dimensional coding (modified READ) ----
//
// Each coded line follows an end-of-line code and one tag bit: 1 announces a
// line of run-length codes, 0 a line of mode codes against the line above.
// Six end-of-line codes, each with tag 1 and no run written between them, end
// the page. The reference line is not set at the start: mode codes are only
// read after a tag bit, that is after an end of line has made its line the
// reference line.
struct MrState {
    int bTag = 0;            // the next bit is the tag bit
    int bOneDim = 1;         // decoding run-length codes (else mode codes)
    int nTag1Count = 0;      // end-of-line codes with tag 1 in a row
    int nRunColour = 0;      // colour of the run decoded from run-length codes
    int nRun = 0;            // pixels gathered from make-up codes
    int nPassRun = 0;        // pixels covered by pass modes, not yet written
    int bHorizontal = 0;
    int nHorizontalRuns = 0; // terminating codes since the horizontal mode code (only compared with 2)
};

[[gnu::always_inline]] inline void EndMrLine(MrState& s, LineEngine& line) {
    line.EndLine();
    s.nRunColour = 0;
    s.nRun = 0;
    s.bTag = 1;
}

// A run-length code of value nValue; false: invalid data.
[[gnu::always_inline]] inline bool MrRunCode(MrState& s, LineEngine& line, int nValue) {
    if (nValue == kEndOfLineRun) {
        EndMrLine(s, line);
        return true;
    }
    if (s.nRun + s.nPassRun > kMaxLinePixels - nValue) return false;
    s.nRun = s.nRun + nValue + s.nPassRun;
    s.nPassRun = 0;
    if (nValue >= 64) return true;
    if (s.nHorizontalRuns < 2) ++s.nHorizontalRuns;
    if (!line.PutRun(s.nRun, s.nRunColour, s.nRun != 0)) return false;
    s.nRun = 0;
    s.nRunColour ^= 1;
    s.nTag1Count = 0;
    return true;
}

// A mode code; false: invalid data. A pass writes nothing: its pixels start
// the next run written, whose changing element thus lies where the pass began.
[[gnu::always_inline]] inline bool MrModeCode(MrState& s, LineEngine& line, int nMode) {
    if (nMode == kMrEndOfLine) {
        EndMrLine(s, line);
        return true;
    }
    if (nMode == kMrHorizontal) {
        s.bHorizontal = 1;
        s.nHorizontalRuns = 0;
        s.nRunColour = line.nColour;
        return true;
    }
    int b1 = 0;
    int b2 = 0;
    line.FindB1B2(&b1, &b2);
    const int a1 = LineEngine::A1(nMode, b1, b2);
    const int nLength = line.RunTo(a1);
    if (nLength < 0 || nLength > kMaxLinePixels - s.nPassRun) return false;  // a1 left of a0
    line.a0 = a1;
    if (nMode == kMrPass) {
        s.nPassRun += nLength;
        return true;
    }
    const int nRun = nLength + s.nPassRun;
    s.nPassRun = 0;
    if (!line.PutRun(nRun, line.nColour, nRun != 0)) return false;
    line.nColour ^= 1;
    s.nTag1Count = 0;
    return true;
}

template <class Reader>
DecodeOutcome DecodeMr(Reader& reader, LineEngine& line) {
    MrState s;
    for (;;) {
        if (s.nTag1Count == 6) return DecodeOutcome::kEndOfPage;
        if (s.bTag) {
            const int bit = reader.NextBit();
            if (bit < 0) return reader.EndOutcome();
            s.bOneDim = bit;
            s.bTag = 0;
            s.nTag1Count = bit ? s.nTag1Count + 1 : 0;
            continue;
        }
        // Two terminating codes after a horizontal mode code end its runs.
        if (s.bHorizontal) {
            s.bOneDim = 1;
            if (s.nHorizontalRuns == 2) {
                s.bOneDim = 0;
                s.bHorizontal = 0;
                line.a0 = line.nPixels + 1;
            }
        }
        const CodeEntry entry = reader.Next(s.bOneDim ? RunSel(kSelMrWhite, s.nRunColour) : kSelMrMode);
        switch (entry.nKind) {
            case kMatch:
                if (!(s.bOneDim ? MrRunCode(s, line, entry.nValue) : MrModeCode(s, line, entry.nValue)))
                    return DecodeOutcome::kInvalidData;
                break;
            case kFill:  // skipped up to the 1 that ends the end-of-line code
                if (!reader.SkipFill()) return reader.EndOutcome();
                EndMrLine(s, line);
                break;
            case kInvalid:
                return DecodeOutcome::kInvalidCode;
            default:
                return reader.EndOutcome();
        }
    }
}

// ---- T.6 coding (MMR) ----
//
// Every line is coded with mode codes against the line above, the first line
// against an imaginary white line. No code marks the end of a line: a line
// ends when its pixel count reaches the width, at the next mode boundary. The
// page ends at the end-of-facsimile-block mark (two end-of-line codes), at the
// extension code for uncompressed mode, or at an invalid code. A pass writes
// its pixels at once; the run written next continues it without a changing
// element of its own.
struct MmrState {
    int bOneDim = 0;         // decoding the two runs of a horizontal mode
    int bHorizontal = 0;
    int nHorizontalRuns = 0;
    int nRunColour = 0;
    int nRun = 0;            // pixels gathered from make-up codes
    int bContinues = 0;      // the next written pixels continue a pass
    int nEolCount = 0;
    int bUncompressed = 0;
};

enum class Step { kGoOn, kStop };

[[gnu::always_inline]] inline Step MmrRunCode(MmrState& s, LineEngine& line, int nValue, DecodeOutcome* pOutcome) {
    s.nRun += nValue;
    if (!line.Fits(s.nRun)) {  // the line would overshoot its width
        *pOutcome = DecodeOutcome::kInvalidData;
        return Step::kStop;
    }
    if (nValue >= 64) return Step::kGoOn;
    if (s.nHorizontalRuns < 2) ++s.nHorizontalRuns;
    if (!line.PutRun(s.nRun, s.nRunColour, s.nRun != 0 && !s.bContinues)) {
        *pOutcome = DecodeOutcome::kInvalidData;
        return Step::kStop;
    }
    s.bContinues = 0;
    s.nRun = 0;
    s.nRunColour ^= 1;
    return Step::kGoOn;
}

[[gnu::always_inline]] inline Step MmrModeCode(MmrState& s, LineEngine& line, int nMode, DecodeOutcome* pOutcome) {
    int nRun = 0;
    switch (nMode) {
        case kMmrHorizontal:
            s.bHorizontal = 1;
            s.nHorizontalRuns = 0;
            break;
        case kMmrExtension:
            s.bUncompressed = 1;
            break;
        case kMmrEndOfLine:
            ++s.nEolCount;
            break;
        default: {  // vertical modes and pass
            int b1 = 0;
            int b2 = 0;
            line.FindB1B2Resumed(&b1, &b2);
            const int a1 = LineEngine::A1(nMode, b1, b2);
            nRun = line.RunTo(a1);
            line.a0 = a1;
            break;
        }
    }
    if (s.nEolCount == 2) {
        *pOutcome = DecodeOutcome::kEndOfPage;
        return Step::kStop;
    }
    if (s.nEolCount == 1) return Step::kGoOn;  // after one end-of-line code: decoded, not carried out
    if (s.bUncompressed) {
        *pOutcome = DecodeOutcome::kUncompressed;
        return Step::kStop;
    }
    s.nRunColour = line.nColour;
    if (nMode == kMmrHorizontal) return Step::kGoOn;
    // A run left of a0 or beyond the width cannot be part of the line.
    const bool bPass = nMode == kMmrPass;
    if (nRun < 0 || !line.PutRun(nRun, line.nColour, bPass ? !s.bContinues : nRun != 0 && !s.bContinues)) {
        *pOutcome = DecodeOutcome::kInvalidData;
        return Step::kStop;
    }
    s.bContinues = bPass;
    if (!bPass) line.nColour ^= 1;
    return Step::kGoOn;
}

template <class Reader>
DecodeOutcome DecodeMmr(Reader& reader, LineEngine& line, int nWidth) {
    line.StartWhiteReference(nWidth);
    MmrState s;
    bool bStopsAtByteEnd = false;
    for (;;) {
        if (s.bHorizontal) {
            s.bOneDim = 1;
            if (s.nHorizontalRuns == 2) {
                s.bOneDim = 0;
                s.bHorizontal = 0;
                line.a0 = line.nPixels + 1;
                s.bContinues = 0;
            }
        }
        if (!s.bOneDim && line.nPixels == nWidth) line.EndLine();
        const CodeEntry entry = reader.Next(s.bOneDim ? RunSel(kSelMmrWhite, s.nRunColour) : kSelMmrMode);
        if (entry.nKind == kInvalid) {
            return DecodeOutcome::kInvalidCode;
        }
        if (entry.nKind != kMatch) return reader.EndOutcome();
        DecodeOutcome outcome = DecodeOutcome::kNone;
        const Step step = s.bOneDim ? MmrRunCode(s, line, entry.nValue, &outcome)
                                    : MmrModeCode(s, line, entry.nValue, &outcome);
        if (step == Step::kStop) return outcome;
        // An extension code after the first end-of-line code ends decoding
        // at the end of its byte, not at once.
        if (s.bUncompressed && !bStopsAtByteEnd) {
            reader.StopAtByteEnd();
            bStopsAtByteEnd = true;
        }
    }
}

DecodeOutcome DecodeElements(int nCompress, int nWidth, std::uint64_t nLimitPixels, const std::uint8_t* pData,
                     std::size_t nSize, std::vector<std::uint8_t>& out) {
    MemorySink sink(out, 0);
    PixelWriter writer(sink, nLimitPixels);
    Reader reader(pData, nSize);
    DecodeOutcome outcome = DecodeOutcome::kInvalidData;
    if (nCompress == kCompressMH) {
        outcome = DecodeMh(reader, writer);
    } else if (nCompress == kCompressMR || (nWidth >= 1 && nWidth <= kMaxLinePixels)) {
        auto buffers = std::make_unique<LineBuffers>();
        LineEngine line(*buffers, writer, nCompress == kCompressMMR ? nWidth : kMaxLinePixels);
        outcome = nCompress == kCompressMMR ? DecodeMmr(reader, line, nWidth) : DecodeMr(reader, line);
    }
    if (!writer.Finish()) return DecodeOutcome::kWriteFailed;
    return writer.OverLimit() ? DecodeOutcome::kInvalidData : outcome;
}

}  // namespace

decoder::Outcome Decode(const decoder::PageRecord& page, const std::uint8_t* data, std::size_t size,
                        std::vector<std::uint8_t>& out) {
    // The outcomes are listed alike on both sides (quelmorn/decoder.h).
    return static_cast<decoder::Outcome>(
        static_cast<int>(DecodeElements(page.coding, page.width, decoder::PixelLimit(page), data, size, out)));
}

}  // namespace qm::oracle
