// The run writer that produces the decoded page.
//
// Decoded page: no header or trailer; the page's pixels in decoding order,
// line after line with no padding between lines, eight pixels per byte, the
// leftmost in the most significant bit, 1 for a pixel of a black run. A last
// byte that the page's pixels do not fill is kept, its remaining pixels white.
//
// Runs are gathered in a 64-bit word and stored a word at a time; whole words
// of one colour are filled at once. The bytes go to a sink in large blocks.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace qm {

// Where the decoded bytes go.
class PageSink {
public:
    virtual ~PageSink() = default;
    // Takes the bytes from the start of the region to pEnd (the writer's fill
    // point) and hands out the next region to fill, of at least 8 bytes.
    // False once any write has failed (the writer then drops what follows).
    virtual bool Drain(std::uint8_t* pEnd, std::uint8_t** ppBegin, std::uint8_t** ppLimit) = 0;
    // Takes the last bytes, up to pEnd; false once any write has failed.
    virtual bool Close(std::uint8_t* pEnd) = 0;
};

// Writes to a stream in blocks of 256 KiB.
class FileSink final : public PageSink {
public:
    explicit FileSink(std::FILE* file);
    bool Drain(std::uint8_t* pEnd, std::uint8_t** ppBegin, std::uint8_t** ppLimit) override;
    bool Close(std::uint8_t* pEnd) override;

private:
    std::FILE* m_pFile;
    bool m_bFailed = false;
    std::unique_ptr<std::uint8_t[]> m_pBuffer;  // kFileBlock bytes, not cleared: every byte is written before it is read
};

// Fills a vector in place (emptied first), growing it as needed.
class MemorySink final : public PageSink {
public:
    // nExpected: bytes to make room for at once.
    MemorySink(std::vector<std::uint8_t>& out, std::size_t nExpected);
    bool Drain(std::uint8_t* pEnd, std::uint8_t** ppBegin, std::uint8_t** ppLimit) override;
    // Cuts the vector to the bytes written.
    bool Close(std::uint8_t* pEnd) override;

private:
    std::vector<std::uint8_t>& m_out;
};

// Fills a buffer of the caller's; a page that does not fit fails as a write.
// The writer stores whole words: give it 8 bytes more than the page needs.
class BufferSink final : public PageSink {
public:
    BufferSink(std::uint8_t* pBuffer, std::size_t nCapacity) : m_pBuffer(pBuffer), m_nCapacity(nCapacity) {}
    bool Drain(std::uint8_t* pEnd, std::uint8_t** ppBegin, std::uint8_t** ppLimit) override;
    bool Close(std::uint8_t* pEnd) override;
    std::size_t Size() const { return m_nSize; }

private:
    std::uint8_t* m_pBuffer;
    std::size_t m_nCapacity;
    std::size_t m_nSize = 0;
    std::uint8_t m_aSpill[8];  // room for the word that does not fit, never kept
};

// The writer's state. The parts of the writer that are not in line take it
// and give it back by value, so that a decoder keeps it in registers.
struct PixelWindow {
    PageSink* pSink = nullptr;
    std::uint8_t* pNext = nullptr;   // fill point
    std::uint8_t* pLimit = nullptr;  // end of the region
    std::uint64_t nWord = 0;         // pixels not yet stored, the earliest in bit 63
    int nBits = 0;                   // how many, 0..63
    std::uint64_t nRoom = 0;         // pixels still taken
    bool bOverLimit = false;
    bool bFailed = false;
    bool bStopped = false;
};

class PixelWriter {
public:
    // At most nLimitPixels pixels are taken; the rest of a run that would go
    // beyond them is dropped.
    PixelWriter(PageSink& sink, std::uint64_t nLimitPixels) : m_w(Start(sink, nLimitPixels)) {}
    PixelWriter(const PixelWriter&) = delete;
    PixelWriter& operator=(const PixelWriter&) = delete;

    // Appends n pixels (n >= 0) of one colour (nonzero: black). False once
    // pixels have been dropped (beyond the limit, or after a failed write):
    // nothing the decoder writes after that can reach the page.
    bool Put(int n, int bBlack) {
        if (static_cast<std::uint64_t>(static_cast<std::int64_t>(n)) > m_w.nRoom) [[unlikely]]
            return PutBeyondRoom(n, bBlack);  // also n < 0
        Append(m_w, static_cast<std::uint64_t>(n), bBlack);
        return !m_w.bStopped;
    }
    // Appends nRun pixels of one colour that the page still takes (nRun <=
    // Room()).
    void AppendRun(std::uint64_t nRun, int bBlack) { Append(m_w, nRun, bBlack); }
    // The same on a writer's state: its own, or a copy (Take, then Give it
    // back) for a loop of runs outside the decoder's frame that keeps it in
    // registers.
    [[gnu::always_inline]] static void Append(PixelWindow& w, std::uint64_t nRun, int bBlack) {
        w.nRoom -= nRun;
        if (nRun < static_cast<std::uint64_t>(64 - w.nBits)) {
            // nRun pixels below the nBits already held.
            if (bBlack) w.nWord |= (~std::uint64_t{0} >> w.nBits) & ~(~std::uint64_t{0} >> (w.nBits + nRun));
            w.nBits += static_cast<int>(nRun);
            return;
        }
        PutLong(w, nRun, bBlack);
    }
    // Appends nPixels pixels (the page still takes them) to a writer's
    // state, given as words made by wordAt(0), wordAt(1), ... in that order,
    // the earliest pixel of each in bit 63; pixels of the last word beyond
    // nPixels are not taken.
    template <class WordAt>
    [[gnu::always_inline]] static void AppendWords(PixelWindow& w, std::uint64_t nPixels, WordAt wordAt) {
        w.nRoom -= nPixels;
        const std::uint64_t nWhole = nPixels / 64;
        const int nHeld = w.nBits;
        if (nHeld == 0 && static_cast<std::uint64_t>(w.pLimit - w.pNext) / 8 > nWhole) {
            // No pixel held and room for every word: each is stored as made.
            for (std::uint64_t i = 0; i < nWhole; ++i) StoreBigEndian(w.pNext + 8 * i, wordAt(i));
            w.pNext += 8 * nWhole;
        } else {
            // Each word completes the one held and leaves as many pixels held.
            std::uint64_t nWord = w.nWord;
            for (std::uint64_t i = 0; i < nWhole; ++i) {
                const std::uint64_t nPart = wordAt(i);
                StoreWord(w, nWord | nPart >> nHeld);
                nWord = nHeld != 0 ? nPart << (64 - nHeld) : 0;
            }
            w.nWord = nWord;
        }
        const int nRest = static_cast<int>(nPixels % 64);
        if (nRest == 0) return;
        const std::uint64_t nPart = wordAt(nWhole) & ~(~std::uint64_t{0} >> nRest);
        w.nWord |= nPart >> nHeld;
        if (nHeld + nRest < 64) {
            w.nBits = nHeld + nRest;
            return;
        }
        // nHeld > 0 here, as nRest < 64.
        StoreWord(w, w.nWord);
        w.nWord = nPart << (64 - nHeld);
        w.nBits = nHeld + nRest - 64;
    }
    PixelWindow Take() const { return m_w; }
    void Give(const PixelWindow& w) { m_w = w; }
    // The pixels the page still takes.
    std::uint64_t Room() const { return m_w.nRoom; }
    // Whether pixels have been dropped (beyond the limit, or after a failed
    // write).
    bool Stopped() const { return m_w.bStopped; }
    // Writes the last word and the last partly filled byte and hands every
    // byte to the sink. False when any write failed.
    bool Finish() {
        m_w = Finished(m_w);
        return !m_w.bFailed;
    }
    bool OverLimit() const { return m_w.bOverLimit; }
    bool WriteFailed() const { return m_w.bFailed; }

private:
    // A run longer than the pixels the page still takes: what fits is
    // written and the rest dropped.
    bool PutBeyondRoom(int n, int bBlack) {
        if (n <= 0) return !m_w.bStopped;
        m_w.bOverLimit = m_w.bStopped = true;
        Append(m_w, m_w.nRoom, bBlack);
        return false;
    }
    static PixelWindow Start(PageSink& sink, std::uint64_t nLimitPixels);
    static void StoreBigEndian(std::uint8_t* p, std::uint64_t nWord) {
        if constexpr (std::endian::native == std::endian::little) nWord = __builtin_bswap64(nWord);
        std::memcpy(p, &nWord, 8);
    }
    static void StoreWord(PixelWindow& w, std::uint64_t nWord) {
        if (w.pLimit - w.pNext < 8) [[unlikely]]
            Drain(w);
        StoreBigEndian(w.pNext, nWord);
        w.pNext += 8;
    }
    // Hands the filled region to the sink and takes the next.
    [[gnu::noinline]] static void Drain(PixelWindow& w);
    // By reference: the window is larger than the registers a call passes
    // and returns a value in, and a copy made field by field and read back
    // whole stalls on every long run.
    [[gnu::noinline]] static void PutLong(PixelWindow& w, std::uint64_t nRun, int bBlack);
    static PixelWindow Finished(PixelWindow w);

    PixelWindow m_w;
};

}  // namespace qm
