// Buffered byte input of a coded page file and the run writer that produces
// the decoded page file.
//
// Decoded page file: no header or trailer; the page's pixels in decoding order,
// line after line with no padding between lines, eight pixels per byte, the
// leftmost in the most significant bit, 1 for a pixel of a black run. Pixels
// that would fill an incomplete last byte are never written.
#pragma once

#include <cstddef>
#include <cstdio>

namespace qm {

// Reads a coded page file one byte at a time through a buffer of its own.
class CodedInput {
public:
    explicit CodedInput(std::FILE* file) : m_pFile(file) {}
    CodedInput(const CodedInput&) = delete;
    CodedInput& operator=(const CodedInput&) = delete;

    // The next byte (0..255), or -1 at the end of the file or after a read error.
    int Next() {
        if (m_nPos == m_nLength && !Refill()) return -1;
        return m_aBuffer[m_nPos++];
    }
    bool Failed() const { return m_bFailed; }

private:
    bool Refill();

    std::FILE* m_pFile;
    std::size_t m_nPos = 0;
    std::size_t m_nLength = 0;
    bool m_bFailed = false;
    unsigned char m_aBuffer[16384];
};

// Writes the decoded page file one byte at a time through a buffer of its own.
class PageOutput {
public:
    explicit PageOutput(std::FILE* file) : m_pFile(file) {}
    PageOutput(const PageOutput&) = delete;
    PageOutput& operator=(const PageOutput&) = delete;

    void Put(int byte) {
        if (m_nWritten >= m_nLimit) {
            m_bOverLimit = true;
            return;
        }
        ++m_nWritten;
        if (m_nUsed == sizeof m_aBuffer) Flush();
        m_aBuffer[m_nUsed++] = static_cast<unsigned char>(byte);
    }
    // Writes `count` copies of `byte`.
    void PutRepeated(int byte, long long count);
    // Hands the buffered bytes to the stream; false once any write has failed.
    bool Flush();
    bool Failed() const { return m_bFailed; }
    // Bytes beyond `bytes` are dropped (and OverLimit() becomes true).
    void SetLimit(long long bytes) { m_nLimit = bytes; }
    bool OverLimit() const { return m_bOverLimit; }

private:
    std::FILE* m_pFile;
    std::size_t m_nUsed = 0;
    bool m_bFailed = false;
    long long m_nWritten = 0;
    long long m_nLimit = 0x7FFFFFFFFFFFFFFFLL;
    bool m_bOverLimit = false;
    unsigned char m_aBuffer[16384];
};

// The run writer state of one decoded page file; both values start at zero.
struct RunWriter {
    PageOutput* pOut = nullptr;
    int nPendingBits = 0;  // pixels decoded but not yet written, 0..7
    int nPendingByte = 0;  // those pixels in its lowest bits, the earliest highest
};

// Appends n pixels (n >= 0) of one colour (nonzero: black) to the decoded page
// file. Whole bytes go out as soon as they are complete; long runs are written
// as whole bytes without looking at single pixels.
void WriteRun(RunWriter& writer, int n, int bBlack);

}  // namespace qm
