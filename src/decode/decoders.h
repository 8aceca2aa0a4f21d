// The three fax decoders, the state they share (the changing-element arrays),
// and the outcome of the last decode.
//
// Each decoder opens the coded page file for reading and the decoded page file
// for writing (emptied), decodes until its own end condition and closes both.
// Only one decode may run at a time: the lookup tables and the changing-element
// arrays are process-wide.
#pragma once

#include <cstdio>

#include "decode/run_writer.h"

namespace qm {

// How the last decode ended. The decoded page file keeps what was decoded up
// to that point in every case.
enum class DecodeOutcome : int {
    kNone = 0,           // no decode has run
    kEndOfPage,          // the end-of-page mark was reached
    kEndOfInput,         // the coded data ended before the end-of-page mark
    kInvalidCode,        // bits that form no code
    kInvalidData,        // codes that cannot describe a line (a run left of a0,
                         // a line longer than its width or too many runs)
    kUncompressed,       // T.6 extension code for uncompressed mode (not supported)
    kCancelled,          // g_bCancel was set
    kInputOpenFailed,    // the coded page file could not be opened
    kOutputOpenFailed,   // the decoded page file could not be made or opened
    kReadFailed,         // reading the coded page file failed
    kWriteFailed,        // writing the decoded page file failed
    kNoDecoder,          // the compression type names no decoder (or no page record)
    kNoMemory,           // no path buffer could be allocated
};

DecodeOutcome LastDecodeOutcome();
void SetDecodeOutcome(DecodeOutcome outcome);
const char* DecodeOutcomeText(DecodeOutcome outcome);

// Changing elements: element i (from 1) of a line is the position (from 1) of
// the first pixel of a run of at least one pixel and the run's colour (0 white,
// 1 black). When a line ends, its terminator (position pixels + 1) is appended
// and its index, the element count, is stored at index 0.
inline constexpr int kMaxElements = 10000;
inline constexpr int kMaxRunsPerLine = kMaxElements - 2;  // 9998 runs + terminator
extern int g_aCurPos[kMaxElements];
extern int g_aCurColor[kMaxElements];
extern int g_aRefPos[kMaxElements];
extern int g_aRefColor[kMaxElements];

// Upper bound for the pixels of one line (and of one run) of the one- and
// two-dimensional decoders, which know no line width; a line that would grow
// beyond it is treated as invalid data. It keeps every pixel count far from
// integer overflow.
inline constexpr int kMaxLinePixels = 1 << 24;

// The decoded page file holds at most as many rows of (nWidth + 7) / 8 bytes
// (the rows the BMP writer cuts) as a page record can announce lines (or the
// record's own height, should a caller announce more). Codes
// can describe far more than their own size (one bit of T.6 a whole line,
// a make-up code 2560 pixels), so without it a small coded page could fill
// the disk; bytes beyond it are dropped and the decode ends as invalid data.
inline constexpr long long kMaxDecodedRows = 65535;

// The T.4 one-dimensional decoder (compression type 1).
void DecodeMH(const char* pszIn, const char* pszOut);
// The T.4 two-dimensional decoder (compression type 2).
void DecodeMR(const char* pszIn, const char* pszOut);
// The T.6 decoder (compression type 3); nWidth is the line width in pixels.
void DecodeMMR(const char* pszIn, const char* pszOut, int nWidth);

// The two open files of one decode and the run writer on the output. Opens
// both on construction; if either cannot be opened, neither is used and the
// outcome is recorded. The destructor flushes and closes whatever is open.
class DecodeFiles {
public:
    DecodeFiles(const char* pszIn, const char* pszOut);
    ~DecodeFiles();
    DecodeFiles(const DecodeFiles&) = delete;
    DecodeFiles& operator=(const DecodeFiles&) = delete;

    bool IsOpen() const { return m_pIn != nullptr && m_pOut != nullptr; }
    CodedInput& Input() { return m_input; }
    RunWriter& Writer() { return m_writer; }
    // The outcome of a failed read of the next byte (end of input or read error).
    DecodeOutcome InputEndOutcome() const {
        return m_input.Failed() ? DecodeOutcome::kReadFailed : DecodeOutcome::kEndOfInput;
    }
    // Flushes and closes both files and records `outcome`, or kWriteFailed when
    // any write went wrong.
    void Finish(DecodeOutcome outcome);

private:
    std::FILE* m_pIn = nullptr;
    std::FILE* m_pOut = nullptr;
    CodedInput m_input;
    PageOutput m_output;
    RunWriter m_writer;
};

}  // namespace qm
