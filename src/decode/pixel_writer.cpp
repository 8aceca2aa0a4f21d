/*
 * Packs runs of one colour into 64-bit words and hands them on in large regions that a sink lends
 * out. The writer stores at pNext and goes back to the sink's Drain only when the region runs
 * short; the sink takes the filled bytes and answers with a new region. Start comes first, with a
 * null pEnd because nothing is filled yet, and Finished comes once at the end to store the held
 * pixels and close the sink. A sink that has failed still hands out writable memory, so the
 * storing code need not test for failure.
 */
#include "decode/pixel_writer.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace qm {

namespace {
constexpr std::size_t kFileBlock = 256 * 1024;
constexpr std::size_t kMinMemory = 64 * 1024;
constexpr std::uint64_t kShortFill = 256;  // bytes of one colour stored word by word

}  // namespace

FileSink::FileSink(std::FILE* file) : m_pFile(file), m_pBuffer(std::make_unique_for_overwrite<std::uint8_t[]>(kFileBlock)) {}

bool FileSink::Drain(std::uint8_t* pEnd, std::uint8_t** ppBegin, std::uint8_t** ppLimit) {
    if (pEnd != nullptr) {
        const std::size_t n = static_cast<std::size_t>(pEnd - m_pBuffer.get());
        // A failure sticks: later blocks are dropped, yet the same buffer is handed out again. A
        // null file fails only once there are bytes to write.
        if (n != 0 && !m_bFailed && (m_pFile == nullptr || std::fwrite(m_pBuffer.get(), 1, n, m_pFile) != n))
            m_bFailed = true;
    }
    *ppBegin = m_pBuffer.get();
    *ppLimit = m_pBuffer.get() + kFileBlock;
    return !m_bFailed;
}

bool FileSink::Close(std::uint8_t* pEnd) {
    std::uint8_t* pBegin = nullptr;
    std::uint8_t* pLimit = nullptr;
    // The region handed back is discarded, so nothing may be written after Close.
    return Drain(pEnd, &pBegin, &pLimit);
}

MemorySink::MemorySink(std::vector<std::uint8_t>& out, std::size_t nExpected) : m_out(out) {
    m_out.clear();
    m_out.resize(std::max(nExpected + 8, kMinMemory));
}

bool MemorySink::Drain(std::uint8_t* pEnd, std::uint8_t** ppBegin, std::uint8_t** ppLimit) {
    const std::size_t nUsed = pEnd != nullptr ? static_cast<std::size_t>(pEnd - m_out.data()) : 0;
    // Resizing can move the vector, so both pointers are worked out again from data() and nUsed.
    // 65536 bytes filled out of 65536 grow to 131072.
    if (pEnd != nullptr) m_out.resize(std::max(m_out.size() * 2, nUsed + kMinMemory));
    *ppBegin = m_out.data() + nUsed;
    *ppLimit = m_out.data() + m_out.size();
    return true;
}

bool MemorySink::Close(std::uint8_t* pEnd) {
    m_out.resize(static_cast<std::size_t>(pEnd - m_out.data()));
    return true;
}

bool BufferSink::Drain(std::uint8_t* pEnd, std::uint8_t** ppBegin, std::uint8_t** ppLimit) {
    // Only the first call gets the real buffer. With 12 bytes of capacity a 10-byte page fails:
    // after one word 4 bytes are left, too few for the next store.
    if (pEnd == nullptr && m_nCapacity >= 8) {
        *ppBegin = m_pBuffer;
        *ppLimit = m_pBuffer + m_nCapacity;
        return true;
    }
    // The buffer is full (or too small for one word): the page does not fit.
    *ppBegin = m_aSpill;
    *ppLimit = m_aSpill + sizeof m_aSpill;
    return false;
}

bool BufferSink::Close(std::uint8_t* pEnd) {
    if (pEnd < m_pBuffer || pEnd > m_pBuffer + m_nCapacity) return false;
    m_nSize = static_cast<std::size_t>(pEnd - m_pBuffer);
    return true;
}

PixelWindow PixelWriter::Start(PageSink& sink, std::uint64_t nLimitPixels) {
    PixelWindow w;
    w.pSink = &sink;
    w.nRoom = nLimitPixels;
    w.bFailed = w.bStopped = !sink.Drain(nullptr, &w.pNext, &w.pLimit);
    return w;
}

void PixelWriter::Drain(PixelWindow& w) {
    if (!w.pSink->Drain(w.pNext, &w.pNext, &w.pLimit)) w.bFailed = w.bStopped = true;
}

// A run that fills the word: the word is stored, whole words of the run's
// colour are filled at once, and the rest starts the next word.
void PixelWriter::PutLong(PixelWindow& w, std::uint64_t nRun, int bBlack) {
    const std::uint64_t nFill = bBlack ? ~std::uint64_t{0} : 0;
    // PutLong needs nRun >= nFree. With 60 pixels held, a black run of 200 puts 4 in this word,
    // fills 24 bytes and leaves 4 held.
    const int nFree = 64 - w.nBits;
    w.nWord |= nFill >> w.nBits;
    StoreWord(w, w.nWord);
    nRun -= static_cast<std::uint64_t>(nFree);
    std::uint64_t nBytes = nRun / 64 * 8;
    if (nBytes <= kShortFill && static_cast<std::uint64_t>(w.pLimit - w.pNext) >= nBytes + 8) {
        // A few words with room for them and the next word: stored one by
        // one, as most runs of a page are short.
        for (std::uint64_t i = 0; i < nBytes; i += 8) std::memcpy(w.pNext + i, &nFill, 8);
        w.pNext += nBytes;
    } else {
        while (nBytes > 0) {
            // Every Drain returns at least 8 bytes, even after a failure, so the loop always ends.
            if (w.pLimit == w.pNext) Drain(w);
            const std::size_t nChunk = static_cast<std::size_t>(
                std::min<std::uint64_t>(nBytes, static_cast<std::uint64_t>(w.pLimit - w.pNext)));
            std::memset(w.pNext, static_cast<int>(nFill & 0xFF), nChunk);
            w.pNext += nChunk;
            nBytes -= nChunk;
        }
    }
    w.nBits = static_cast<int>(nRun % 64);
    // A shift by 64 would be undefined, hence the test for no pixels left.
    w.nWord = w.nBits != 0 ? nFill << (64 - w.nBits) : 0;
}

PixelWindow PixelWriter::Finished(PixelWindow w) {
    if (w.nBits != 0) {
        if (w.pLimit - w.pNext < 8) Drain(w);
        StoreBigEndian(w.pNext, w.nWord);
        // A whole word is stored but only the used bytes count: 13 held pixels advance pNext by 2.
        w.pNext += (w.nBits + 7) / 8;
        w.nBits = 0;
        w.nWord = 0;
    }
    if (!w.bFailed && !w.pSink->Close(w.pNext)) w.bFailed = true;
    return w;
}

}  // namespace qm
