// The decoders: what each coding does with a code, written once and run with
// either code reader (BitReader, the reference, or TableReader).
#include <atomic>

#include "decode/code_reader.h"
#include "decode/code_tables.h"
#include "decode/decode.h"
#include "decode/decoders.h"
#include "base/page_info.h"
#include "decode/line_engine.h"
#include "decode/pixel_writer.h"
#include "quelmorn/system.h"

namespace qm {

namespace {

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
            // Reported to the debug trace, never to the host's standard output.
            platform::DebugTrace(" ERROR ");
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

std::atomic<int> g_nDecoderPath{static_cast<int>(DecoderPath::kFast)};

thread_local DecodeOutcome t_lastOutcome = DecodeOutcome::kNone;

}  // namespace

void SelectDecoderPath(DecoderPath path) { g_nDecoderPath.store(static_cast<int>(path)); }
DecoderPath SelectedDecoderPath() { return static_cast<DecoderPath>(g_nDecoderPath.load()); }

DecodeOutcome LastDecodeOutcome() { return t_lastOutcome; }
void SetDecodeOutcome(DecodeOutcome outcome) { t_lastOutcome = outcome; }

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
    return "unknown outcome";
}

std::uint64_t PagePixelLimit(int nWidth, int nHeight) {
    if (nWidth <= 0) return 0;
    const std::uint64_t nRows = static_cast<std::uint64_t>(nHeight > 0 ? nHeight : kDefaultPageRows);
    const std::uint64_t nPixels = static_cast<std::uint64_t>(nWidth) * nRows;
    return nPixels < kNoRecordPixelLimit ? nPixels : kNoRecordPixelLimit;
}

std::uint64_t PageRecordPixelLimit(const PageInfo* pPage) {
    return pPage != nullptr ? PagePixelLimit(pPage->nWidth, pPage->nHeight) : kNoRecordPixelLimit;
}

struct PageDecoder::Lines {
    LineBuffers buffers;
    std::vector<Element> reference;
};

PageDecoder::PageDecoder(int nCompress, int nWidth, DecoderPath path)
    : m_nCompress(nCompress), m_nWidth(nWidth), m_path(path) {}

PageDecoder::~PageDecoder() = default;

std::vector<Element> PageDecoder::ReferenceLine() const {
    return m_pLines ? m_pLines->reference : std::vector<Element>{};
}

namespace {

template <class Reader>
DecodeOutcome Run(int nCompress, int nWidth, Reader& reader, PixelWriter& writer, LineBuffers* pBuffers,
                  std::vector<Element>* pReference) {
    if (nCompress == kCompressMH) return DecodeMh(reader, writer);
    LineEngine line(*pBuffers, writer, nCompress == kCompressMMR ? nWidth : kMaxLinePixels);
    const DecodeOutcome outcome =
        nCompress == kCompressMMR ? DecodeMmr(reader, line, nWidth) : DecodeMr(reader, line);
    *pReference = line.ReferenceLine();
    return outcome;
}

}  // namespace

DecodeOutcome PageDecoder::Decode(ByteSource& source, PageSink& sink) {
    if (m_nCompress < kCompressMH || m_nCompress > kCompressMMR) {
        m_outcome = DecodeOutcome::kNoDecoder;
        return m_outcome;
    }
    PixelWriter writer(sink, m_nLimitPixels);
    if (m_nCompress == kCompressMMR && (m_nWidth < 1 || m_nWidth > kMaxLinePixels)) {
        platform::DebugTrace("DecodeMMR: line width %d cannot be decoded\n", m_nWidth);
        m_outcome = DecodeOutcome::kInvalidData;
    } else {
        if (m_nCompress != kCompressMH && !m_pLines) m_pLines = std::make_unique<Lines>();
        LineBuffers* pBuffers = m_pLines ? &m_pLines->buffers : nullptr;
        std::vector<Element>* pReference = m_pLines ? &m_pLines->reference : nullptr;
        // One- and two-dimensional decoding stop on the abort request; a
        // running T.6 decode is not aborted.
        const std::atomic<int>* bCancel = m_nCompress != kCompressMMR ? m_pCancel : nullptr;
        if (m_path == DecoderPath::kPerBit) {
            BitReader reader(source, bCancel);
            m_outcome = Run(m_nCompress, m_nWidth, reader, writer, pBuffers, pReference);
        } else if (m_nCompress == kCompressMH) {
            TableReader reader(source, bCancel, {kSelMhWhite, kSelMhBlack});
            m_outcome = Run(m_nCompress, m_nWidth, reader, writer, pBuffers, pReference);
        } else if (m_nCompress == kCompressMR) {
            TableReader reader(source, bCancel, {kSelMrWhite, kSelMrBlack, kSelMrMode});
            m_outcome = Run(m_nCompress, m_nWidth, reader, writer, pBuffers, pReference);
        } else {
            TableReader reader(source, bCancel, {kSelMmrWhite, kSelMmrBlack, kSelMmrMode});
            m_outcome = Run(m_nCompress, m_nWidth, reader, writer, pBuffers, pReference);
        }
    }
    if (!writer.Finish())
        m_outcome = DecodeOutcome::kWriteFailed;
    else if (writer.OverLimit())
        m_outcome = DecodeOutcome::kInvalidData;
    return m_outcome;
}

DecodeOutcome PageDecoder::DecodeMemory(const std::uint8_t* pData, std::size_t nSize,
                                        std::vector<std::uint8_t>& out) {
    MemorySource source(pData, nSize);
    const std::uint64_t nExpected = (m_nLimitPixels + 7) / 8;
    MemorySink sink(out, static_cast<std::size_t>(nExpected < (std::uint64_t{1} << 20) ? nExpected : 0));
    return Decode(source, sink);
}

DecodeOutcome PageDecoder::DecodeFile(const char* pszIn, const char* pszOut) {
    std::FILE* pIn = pszIn != nullptr ? platform::OpenStream(pszIn, platform::OpenMode::Read) : nullptr;
    if (pIn == nullptr) {
        platform::DebugTrace("Decode: cannot open the coded page file %s\n", pszIn ? pszIn : "(null)");
        m_outcome = DecodeOutcome::kInputOpenFailed;
        return m_outcome;
    }
    std::FILE* pOut =
        pszOut != nullptr ? platform::OpenStream(pszOut, platform::OpenMode::ReadWriteTruncate) : nullptr;
    if (pOut == nullptr) {
        platform::DebugTrace("Decode: cannot open the decoded page file %s\n", pszOut ? pszOut : "(null)");
        std::fclose(pIn);
        m_outcome = DecodeOutcome::kOutputOpenFailed;
        return m_outcome;
    }
    // The writer hands over blocks of its own: the stream needs no buffer.
    std::setvbuf(pOut, nullptr, _IONBF, 0);
    {
        FileSource source(pIn);
        FileSink sink(pOut);
        Decode(source, sink);
    }
    std::fclose(pIn);
    if (std::fclose(pOut) != 0) m_outcome = DecodeOutcome::kWriteFailed;
    return m_outcome;
}

namespace {

void DecodeFileAs(int nCompress, const char* pszIn, const char* pszOut, int nWidth, DecoderPath path,
                  const std::atomic<int>* pCancel) {
    PageDecoder decoder(nCompress, nWidth, path);
    decoder.SetCancelFlag(pCancel);
    SetDecodeOutcome(decoder.DecodeFile(pszIn, pszOut));
}

}  // namespace

void DecodeMH(const char* pszIn, const char* pszOut, const std::atomic<int>* pCancel) {
    DecodeFileAs(kCompressMH, pszIn, pszOut, 0, DecoderPath::kPerBit, pCancel);
}
void DecodeMR(const char* pszIn, const char* pszOut, const std::atomic<int>* pCancel) {
    DecodeFileAs(kCompressMR, pszIn, pszOut, 0, DecoderPath::kPerBit, pCancel);
}
void DecodeMMR(const char* pszIn, const char* pszOut, int nWidth) {
    DecodeFileAs(kCompressMMR, pszIn, pszOut, nWidth, DecoderPath::kPerBit, nullptr);
}
}  // namespace qm
