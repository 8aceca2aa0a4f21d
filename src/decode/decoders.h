// The three fax decoders and how a decode ended.
//
// One decode is one PageDecoder: it owns its line buffers, its run writer and
// its outcome, so decodes on different threads do not meet (the code tables
// they read are made once and never changed). Each coding is decoded by one
// engine (decode_engine.cpp) that reads codes in one of two ways
// (code_reader.h): a bit at a time (the reference) or a table look-up at a
// time (what the library runs). Both give the same decoded page and outcome
// on every input.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace qm {

class ByteSource;
class PageSink;

// How a decode ended. The decoded page keeps what was decoded up to that
// point in every case.
enum class DecodeOutcome : int {
    kNone = 0,           // no decode has run
    kEndOfPage,          // the end-of-page mark was reached
    kEndOfInput,         // the coded data ended before the end-of-page mark
    kInvalidCode,        // bits that form no code
    kInvalidData,        // codes that cannot describe a line (a run left of a0,
                         // a line longer than its width, too many runs, or
                         // more pixels than the page may have)
    kUncompressed,       // T.6 extension code for uncompressed mode (not supported)
    kCancelled,          // the abort request was set
    kInputOpenFailed,    // the coded page file could not be opened
    kOutputOpenFailed,   // the decoded page file could not be made or opened
    kReadFailed,         // reading the coded page file failed
    kWriteFailed,        // writing the decoded page file failed
    kNoDecoder,          // the compression type names no decoder (or no page record)
    kNoMemory,           // no path buffer could be allocated
};

// The outcome of the last decode run by CDecode::Decompress or the file
// functions below on the calling thread.
DecodeOutcome LastDecodeOutcome();
void SetDecodeOutcome(DecodeOutcome outcome);
const char* DecodeOutcomeText(DecodeOutcome outcome);

// Changing elements: one per run of at least one pixel, at the position (from
// 1) of its first pixel, with its colour; a line's list ends with its
// terminator at (pixels + 1). A line holds at most this many runs.
struct Element {
    int nPos;     // first pixel of the run, from 1
    int nColour;  // 0 white, 1 black
};
inline constexpr int kMaxElements = 10000;
inline constexpr int kMaxRunsPerLine = kMaxElements - 2;  // 9998 runs + terminator

// Upper bound for the pixels of one line (and of one run) of the one- and
// two-dimensional decoders, which know no line width; a line that would grow
// beyond it is invalid data. It keeps every pixel count far from overflow.
inline constexpr int kMaxLinePixels = 1 << 24;

// A decoded page holds at most the rows its page record announces (this many
// when it announces none) and at most kMaxDecodedBytes in all. Codes can
// describe far more than their own size (one bit of T.6 a whole line), so
// without a bound a small coded page could fill the disk and the memory.
inline constexpr std::int64_t kDefaultPageRows = 65535;
inline constexpr std::int64_t kMaxDecodedBytes = std::int64_t{64} << 20;

// The pixels a page of nWidth x nHeight (nHeight 0: not announced) may decode
// to. A width of 0 or less allows none.
std::uint64_t PagePixelLimit(int nWidth, int nHeight);
// The pixels a decode may produce when no page record is at hand.
inline constexpr std::uint64_t kNoRecordPixelLimit = static_cast<std::uint64_t>(kMaxDecodedBytes) * 8;
// The limit for a page record (kNoRecordPixelLimit for none).
struct PageInfo;
std::uint64_t PageRecordPixelLimit(const PageInfo* pPage);

// Which way codes are read: by tables (what the library runs) or a bit at a
// time (the reference, for comparisons and measurements).
enum class DecoderPath : int { kFast = 0, kPerBit = 1 };
void SelectDecoderPath(DecoderPath path);
DecoderPath SelectedDecoderPath();

// One decode of one page: compression type 1 (MH), 2 (MR) or 3 (MMR); the
// line width (T.6 needs it; the T.4 decoders ignore it).
class PageDecoder {
public:
    PageDecoder(int nCompress, int nWidth, DecoderPath path = SelectedDecoderPath());
    ~PageDecoder();
    PageDecoder(const PageDecoder&) = delete;
    PageDecoder& operator=(const PageDecoder&) = delete;

    // Pixels beyond the limit are dropped and end the decode as invalid data.
    void SetPixelLimit(std::uint64_t nPixels) { m_nLimitPixels = nPixels; }
    // The one- and two-dimensional decoders stop when *pCancel becomes
    // non-zero (null, the default: never); a T.6 decode is not aborted.
    void SetCancelFlag(const std::atomic<int>* pCancel) { m_pCancel = pCancel; }

    // Decodes from `source` into `sink`.
    DecodeOutcome Decode(ByteSource& source, PageSink& sink);
    // Decodes coded bytes in memory into `out` (emptied first).
    DecodeOutcome DecodeMemory(const std::uint8_t* pData, std::size_t nSize, std::vector<std::uint8_t>& out);
    // Decodes the file pszIn into the file pszOut (created or emptied); the
    // outcome also tells whether either file could not be opened, read or
    // written.
    DecodeOutcome DecodeFile(const char* pszIn, const char* pszOut);

    DecodeOutcome Outcome() const { return m_outcome; }
    // The changing elements of the last reference line (the last line ended,
    // or the line above the first), terminator included; empty for MH.
    std::vector<Element> ReferenceLine() const;

private:
    struct Lines;

    int m_nCompress;
    int m_nWidth;
    DecoderPath m_path;
    std::uint64_t m_nLimitPixels = kNoRecordPixelLimit;
    const std::atomic<int>* m_pCancel = nullptr;
    DecodeOutcome m_outcome = DecodeOutcome::kNone;
    std::unique_ptr<Lines> m_pLines;  // the line buffers, made for MR and MMR
};

// The reference decoders on files (codes read a bit at a time), with no page
// record (kNoRecordPixelLimit); the T.4 decoders stop when *pCancel becomes
// non-zero. The outcome goes to LastDecodeOutcome().
void DecodeMH(const char* pszIn, const char* pszOut, const std::atomic<int>* pCancel = nullptr);
void DecodeMR(const char* pszIn, const char* pszOut, const std::atomic<int>* pCancel = nullptr);
void DecodeMMR(const char* pszIn, const char* pszOut, int nWidth);

}  // namespace qm
