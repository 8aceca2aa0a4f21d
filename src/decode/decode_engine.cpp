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
[[gnu::always_inline]] inline DecodeOutcome DecodeMh(Reader reader, PixelWriter& writer) {
    int nColour = 0;    // 0 white, 1 black
    int nRun = 0;       // pixels gathered from make-up codes
    int nEolCount = 0;  // end-of-line codes since the last terminating code
    for (;;) {
        const CodeEntry entry = reader.Run(nColour);
        if (entry.nKind == kMatch && static_cast<unsigned>(entry.nValue) < 64) [[likely]] {
            // A terminating code: the run is written.
            if (!writer.Put(nRun + entry.nValue, nColour)) return DecodeOutcome::kInvalidData;
            nRun = 0;
            nColour ^= 1;
            nEolCount = 0;
            continue;
        }
        switch (entry.nKind) {
            case kMatch:
                if (entry.nValue != kEndOfLineRun) {  // a make-up code
                    nRun += entry.nValue;
                    if (nRun > kMaxLinePixels) return DecodeOutcome::kInvalidData;
                    continue;
                }
                break;
            case kFill:  // 0 bits up to the 1 that ends the end-of-line code
                if (!reader.SkipFill()) return reader.EndOutcome();
                break;
            case kInvalid:
                return DecodeOutcome::kInvalidCode;
            default:
                return reader.EndOutcome();
        }
        // An end-of-line code.
        if (++nEolCount == 6) return DecodeOutcome::kEndOfPage;
        nRun = 0;
        nColour = 0;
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
//
// A horizontal mode's two runs are read as run-length codes even across an
// end of line (its tag bit is read all the same), and mode codes follow them
// whatever that tag said.
struct MrState {
    int nTag1Count = 0;       // end-of-line codes with tag 1 in a row
    int nRunColour = 0;       // colour of the run decoded from run-length codes
    int nRun = 0;             // pixels gathered from make-up codes
    int nPassRun = 0;         // pixels covered by pass modes, not yet written
    bool bHorizontal = false; // a horizontal mode's runs are being read
    int nHorizontalRuns = 0;  // terminating codes since the horizontal mode code (only compared with 2)
    DecodeOutcome outcome = DecodeOutcome::kNone;
};

// How a piece of a line ended: its codes are done and the line goes on, the
// line ended (a tag bit follows), or the decode ends with s.outcome.
enum class MrStep { kGoOn, kLineEnded, kStop };

[[gnu::always_inline]] inline MrStep Stop(MrState& s, DecodeOutcome outcome) {
    s.outcome = outcome;
    return MrStep::kStop;
}

// The end of a line, by an end-of-line code or by fill. Stops once a write
// of the page has failed.
[[gnu::always_inline]] inline MrStep EndMrLine(MrState& s, LineEngine& line, PixelWriter& writer) {
    s.nRunColour = 0;
    s.nRun = 0;
    return line.EndLine(writer) ? MrStep::kLineEnded : Stop(s, DecodeOutcome::kInvalidData);
}

// A code that is no match: fill (0 bits up to the 1 that ends an end-of-line
// code) ends the line; any other ends the decode.
template <class Reader>
[[gnu::always_inline]] inline MrStep MrNoMatch(Reader& reader, MrState& s, LineEngine& line, PixelWriter& writer,
                                               int nKind) {
    if (nKind == kFill) {
        if (!reader.SkipFill()) return Stop(s, reader.EndOutcome());
        return EndMrLine(s, line, writer);
    }
    return Stop(s, nKind == kInvalid ? DecodeOutcome::kInvalidCode : reader.EndOutcome());
}

// The next run-length code: make-up codes gather, a terminating code writes
// the run (with the pixels of passes before it) and flips the colour.
template <class Reader>
[[gnu::always_inline]] inline MrStep MrRunCode(Reader& reader, MrState& s, LineEngine& line, PixelWriter& writer) {
    const CodeEntry entry = reader.Run(s.nRunColour);
    if (entry.nKind != kMatch) return MrNoMatch(reader, s, line, writer, entry.nKind);
    const int nValue = entry.nValue;
    if (nValue == kEndOfLineRun) return EndMrLine(s, line, writer);
    if (s.nRun + s.nPassRun > kMaxLinePixels - nValue) return Stop(s, DecodeOutcome::kInvalidData);
    s.nRun = s.nRun + nValue + s.nPassRun;
    s.nPassRun = 0;
    if (nValue >= 64) return MrStep::kGoOn;
    if (s.nHorizontalRuns < 2) ++s.nHorizontalRuns;
    if (!line.PutRun(s.nRun, s.nRunColour, s.nRun != 0)) return Stop(s, DecodeOutcome::kInvalidData);
    s.nRun = 0;
    s.nRunColour ^= 1;
    s.nTag1Count = 0;
    return MrStep::kGoOn;
}

// A line of run-length codes, up to its end.
template <class Reader>
[[gnu::always_inline]] inline MrStep MrRunLine(Reader& reader, MrState& s, LineEngine& line, PixelWriter& writer) {
    for (;;) {
        // The terminating codes that make up most of such a line, on a path
        // of their own; what it leaves comes here.
        if (s.nRun == 0 && s.nPassRun == 0) {
            const int nRuns = line.RunRuns(reader, s.nRunColour);
            if (nRuns != 0) {
                s.nTag1Count = 0;
                s.nHorizontalRuns = s.nHorizontalRuns + nRuns < 2 ? s.nHorizontalRuns + nRuns : 2;
            }
        }
        const MrStep step = MrRunCode(reader, s, line, writer);
        if (step != MrStep::kGoOn) return step;
    }
}

// The runs of a horizontal mode, up to its second terminating code (kGoOn:
// a0 then stands behind them) or the end of the line.
template <class Reader>
[[gnu::always_inline]] inline MrStep MrHorizontal(Reader& reader, MrState& s, LineEngine& line, PixelWriter& writer) {
    while (s.nHorizontalRuns < 2) {
        const MrStep step = MrRunCode(reader, s, line, writer);
        if (step != MrStep::kGoOn) return step;
    }
    s.bHorizontal = false;
    line.a0 = line.nPixels + 1;
    return MrStep::kGoOn;
}

// A vertical mode or a pass; false: invalid data. A pass writes nothing: its
// pixels start the next run written, whose changing element thus lies where
// the pass began.
[[gnu::always_inline]] inline bool MrVertical(MrState& s, LineEngine& line, int nMode) {
    const int a1 = line.A1(nMode);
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

// A line of mode codes (or the rest of one after a horizontal mode), up to
// its end.
template <class Reader>
[[gnu::always_inline]] inline MrStep MrModeLine(Reader& reader, MrState& s, LineEngine& line, PixelWriter& writer) {
    for (;;) {
        // The codes a halftone is mostly made of, on a path of its own; what
        // it leaves comes here.
        if (s.nPassRun == 0) {
            const int nBefore = line.nPixels;
            line.RunModes<false>(reader, LineEngine::LastCode::kNone);
            if (line.nPixels != nBefore) s.nTag1Count = 0;  // every code it carries out moves a0
        }
        const CodeEntry entry = reader.Mode();
        if (entry.nKind != kMatch) return MrNoMatch(reader, s, line, writer, entry.nKind);
        const int nMode = entry.nValue;
        if (nMode == kMrHorizontal) {
            s.bHorizontal = true;
            s.nHorizontalRuns = 0;
            s.nRunColour = line.nColour;
            const MrStep step = MrHorizontal(reader, s, line, writer);
            if (step != MrStep::kGoOn) return step;
            continue;
        }
        if (nMode == kMrEndOfLine) return EndMrLine(s, line, writer);
        if (!MrVertical(s, line, nMode)) return Stop(s, DecodeOutcome::kInvalidData);
    }
}

template <class Reader>
[[gnu::always_inline]] inline DecodeOutcome DecodeMr(Reader reader, LineEngine& line, PixelWriter& writer) {
    MrState s;
    bool bOneDim = true;  // the first line, before any tag bit: run-length codes
    for (;;) {
        MrStep step = MrStep::kGoOn;
        if (s.bHorizontal) {
            // A horizontal mode's runs went on across the end of the line.
            step = MrHorizontal(reader, s, line, writer);
            bOneDim = false;
        }
        if (step == MrStep::kGoOn)
            step = bOneDim ? MrRunLine(reader, s, line, writer) : MrModeLine(reader, s, line, writer);
        if (step == MrStep::kStop) return s.outcome;
        // The line has ended: its tag bit.
        const int bit = reader.NextBit();
        if (bit < 0) return reader.EndOutcome();
        s.nTag1Count = bit ? s.nTag1Count + 1 : 0;
        if (s.nTag1Count == 6) return DecodeOutcome::kEndOfPage;
        bOneDim = bit != 0;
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
    int nEolCount = 0;        // end-of-line codes seen
    bool bContinues = false;  // the next written pixels continue a pass
    bool bUncompressed = false;
    int nRunColour = 0;       // colour of the next run of a horizontal mode
};

// How a code that is no match ends the decode (endOutcome: why the bits ran
// out, when they did).
[[gnu::noinline]] DecodeOutcome MmrNoMatch(int nKind, DecodeOutcome endOutcome) {
    if (nKind == kInvalid) {
        // Reported to the debug trace, never to the host's standard output.
        platform::DebugTrace(" ERROR ");
        return DecodeOutcome::kInvalidCode;
    }
    return endOutcome;
}

// The two runs of a horizontal mode, the first in the run colour; kNone when
// they are written.
template <class Reader>
[[gnu::always_inline]] inline DecodeOutcome MmrHorizontal(Reader& reader, MmrState& s, LineEngine& line) {
    for (int nRuns = 0; nRuns < 2; ++nRuns) {
        int nRun = 0;  // make-up codes, then the terminating code
        for (;;) {
            const CodeEntry entry = reader.Run(s.nRunColour);
            if (entry.nKind != kMatch) return MmrNoMatch(entry.nKind, reader.EndOutcome());
            nRun += entry.nValue;
            if (!line.Fits(nRun)) return DecodeOutcome::kInvalidData;  // the line would overshoot its width
            if (entry.nValue < 64) break;
        }
        if (!line.PutRun(nRun, s.nRunColour, nRun != 0 && !s.bContinues)) return DecodeOutcome::kInvalidData;
        s.bContinues = false;
        s.nRunColour ^= 1;
    }
    line.a0 = line.nPixels + 1;
    s.bContinues = false;
    return DecodeOutcome::kNone;
}

// A vertical mode or a pass; false: invalid data. A pass writes the pixels
// up to a1 and keeps the colour; the run written next continues them
// without a changing element of its own.
[[gnu::always_inline]] inline bool MmrVertical(MmrState& s, LineEngine& line, int nMode) {
    const int a1 = line.A1Resumed(nMode);
    const int nRun = a1 - 1 - line.nPixels;
    line.a0 = a1;
    s.nRunColour = line.nColour;
    // A run left of a0 or beyond the width cannot be part of the line.
    if (nRun < 0) return false;
    // A pass is rare but in halftones: a path of its own keeps its tests out
    // of the vertical modes'.
    if (nMode == kMmrPass) [[unlikely]] {
        if (!line.PutRun(nRun, line.nColour, !s.bContinues)) return false;
        s.bContinues = true;
        return true;
    }
    if (!line.PutRun(nRun, line.nColour, !s.bContinues && nRun != 0)) return false;
    s.bContinues = false;
    line.nColour ^= 1;
    return true;
}

// After one end-of-line code every further mode code is decoded but not
// carried out: a vertical mode or a pass would only move a0, which nothing
// reads any more (a horizontal mode sets it again behind its runs, a line end
// to 0), so they are skipped; an extension code ends decoding at the end of
// its byte; a horizontal mode's runs are written all the same (in the colour
// the last run left), as that code is carried out before the count is looked
// at.
template <class Reader>
[[gnu::always_inline]] inline DecodeOutcome MmrAfterEndOfLine(Reader& reader, MmrState& s, LineEngine& line,
                                                              PixelWriter& writer, int nWidth) {
    for (;;) {
        if (line.nPixels == nWidth && !line.EndLine(writer)) return DecodeOutcome::kInvalidData;
        const CodeEntry entry = reader.Mode();
        if (entry.nKind != kMatch) return MmrNoMatch(entry.nKind, reader.EndOutcome());
        switch (entry.nValue) {
            case kMmrHorizontal: {
                const DecodeOutcome outcome = MmrHorizontal(reader, s, line);
                if (outcome != DecodeOutcome::kNone) return outcome;
                break;
            }
            case kMmrEndOfLine:
                if (++s.nEolCount == 2) return DecodeOutcome::kEndOfPage;
                break;
            case kMmrExtension:
                if (!s.bUncompressed) reader.StopAtByteEnd();
                s.bUncompressed = true;
                break;
            default:
                break;
        }
    }
}

template <class Reader>
[[gnu::always_inline]] inline DecodeOutcome DecodeMmr(Reader reader, LineEngine& line, PixelWriter& writer, int nWidth) {
    line.StartWhiteReference(nWidth);
    MmrState s;
    // Up to the first end-of-line code. Every code carried out here writes
    // the pixels up to its a0, so the run from a0 to a1 ends where the line's
    // pixels do (a0 - 1 pixels, none while a0 is 0).
    for (;;) {
        if (line.nPixels == nWidth && !line.EndLine(writer)) return DecodeOutcome::kInvalidData;
        // The codes a halftone is mostly made of, on a path of its own; what
        // it leaves comes here, unless the line is full.
        using LastCode = LineEngine::LastCode;
        const LastCode last = line.RunModes<true>(reader, s.bContinues ? LastCode::kPass : LastCode::kNone);
        if (last != LastCode::kNone) {
            // The colour of the last run, as the codes' own paths leave it.
            s.nRunColour = last == LastCode::kVertical ? line.nColour ^ 1 : line.nColour;
            s.bContinues = last == LastCode::kPass;
        }
        if (line.nPixels == nWidth) continue;
        const CodeEntry entry = reader.Mode();
        if (entry.nKind != kMatch) return MmrNoMatch(entry.nKind, reader.EndOutcome());
        const int nMode = entry.nValue;
        if (nMode == kMmrHorizontal) {
            s.nRunColour = line.nColour;
            const DecodeOutcome outcome = MmrHorizontal(reader, s, line);
            if (outcome != DecodeOutcome::kNone) return outcome;
            continue;
        }
        static_assert(kMmrEndOfLine == kMmrExtension + 1, "the two codes that are no line mode come last");
        if (nMode >= kMmrExtension) [[unlikely]] {
            if (nMode == kMmrExtension) return DecodeOutcome::kUncompressed;
            s.nEolCount = 1;
            break;
        }
        if (!MmrVertical(s, line, nMode)) return DecodeOutcome::kInvalidData;
    }
    return MmrAfterEndOfLine(reader, s, line, writer, nWidth);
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

// The outcome once the writer has handed over the last bytes.
[[gnu::always_inline]] inline DecodeOutcome Finish(PixelWriter& writer, DecodeOutcome outcome) {
    if (!writer.Finish()) return DecodeOutcome::kWriteFailed;
    return writer.OverLimit() ? DecodeOutcome::kInvalidData : outcome;
}

// The decoder of a coding with its reader (passed by value), its run writer
// and its line engine, each coding in a frame of its own, so that their state
// stays in registers.
template <class Reader>
[[gnu::noinline]] DecodeOutcome RunMh(Reader reader, PageSink& sink, std::uint64_t nLimitPixels) {
    PixelWriter writer(sink, nLimitPixels);
    const DecodeOutcome outcome = DecodeMh(reader, writer);
    return Finish(writer, outcome);
}

template <class Reader>
[[gnu::noinline]] DecodeOutcome RunMr(Reader reader, PageSink& sink, std::uint64_t nLimitPixels,
                                      LineBuffers& buffers, std::vector<Element>& reference) {
    PixelWriter writer(sink, nLimitPixels);
    LineEngine line(buffers, writer, kMaxLinePixels);
    const DecodeOutcome outcome = DecodeMr(reader, line, writer);
    line.Flush(writer);
    reference = line.ReferenceLine();
    return Finish(writer, outcome);
}

template <class Reader>
[[gnu::noinline]] DecodeOutcome RunMmr(int nWidth, Reader reader, PageSink& sink, std::uint64_t nLimitPixels,
                                       LineBuffers& buffers, std::vector<Element>& reference) {
    PixelWriter writer(sink, nLimitPixels);
    LineEngine line(buffers, writer, nWidth);
    const DecodeOutcome outcome = DecodeMmr(reader, line, writer, nWidth);
    line.Flush(writer);
    reference = line.ReferenceLine();
    return Finish(writer, outcome);
}

template <class Reader>
DecodeOutcome Run(int nCompress, int nWidth, Reader reader, PageSink& sink, std::uint64_t nLimitPixels,
                  LineBuffers* pBuffers, std::vector<Element>* pReference) {
    if (nCompress == kCompressMH) return RunMh(reader, sink, nLimitPixels);
    if (nCompress == kCompressMR) return RunMr(reader, sink, nLimitPixels, *pBuffers, *pReference);
    return RunMmr(nWidth, reader, sink, nLimitPixels, *pBuffers, *pReference);
}

// The codes of each coding: white run-length codes (black ones follow) and
// mode codes.
struct CodeSels {
    CodeSel white;
    CodeSel mode;
};
constexpr CodeSels kCodeSels[] = {
    {kSelMhWhite, kSelCount}, {kSelMrWhite, kSelMrMode}, {kSelMmrWhite, kSelMmrMode}};

}  // namespace

DecodeOutcome PageDecoder::Decode(ByteSource& source, PageSink& sink) {
    if (m_nCompress < kCompressMH || m_nCompress > kCompressMMR) {
        m_outcome = DecodeOutcome::kNoDecoder;
        return m_outcome;
    }
    if (m_nCompress == kCompressMMR && (m_nWidth < 1 || m_nWidth > kMaxLinePixels)) {
        platform::DebugTrace("DecodeMMR: line width %d cannot be decoded\n", m_nWidth);
        PixelWriter writer(sink, m_nLimitPixels);
        m_outcome = Finish(writer, DecodeOutcome::kInvalidData);
        return m_outcome;
    }
    if (m_nCompress != kCompressMH && !m_pLines) m_pLines = std::make_unique<Lines>();
    LineBuffers* pBuffers = m_pLines ? &m_pLines->buffers : nullptr;
    std::vector<Element>* pReference = m_pLines ? &m_pLines->reference : nullptr;
    // One- and two-dimensional decoding stop on the abort request; a
    // running T.6 decode is not aborted.
    ByteFeed feed(source, m_nCompress != kCompressMMR ? m_pCancel : nullptr);
    const CodeSels sels = kCodeSels[m_nCompress - kCompressMH];
    if (m_path == DecoderPath::kPerBit)
        m_outcome = Run(m_nCompress, m_nWidth, BitReader(feed, sels.white, sels.mode), sink, m_nLimitPixels,
                        pBuffers, pReference);
    else
        m_outcome = Run(m_nCompress, m_nWidth, TableReader(feed, sels.white, sels.mode), sink, m_nLimitPixels,
                        pBuffers, pReference);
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
