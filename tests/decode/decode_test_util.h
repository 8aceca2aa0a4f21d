// Helpers shared by the fax decoding tests: a bit stream builder for hand-made
// code sequences, a private temporary directory, running one decoder on bytes,
// test pages and a libtiff encoder for them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "decode/decoders.h"

namespace qmtest {

using Bytes = std::vector<std::uint8_t>;

// Code bits in transmission order, packed least significant bit first (the
// first bit of the stream is bit 0 of byte 0). Spaces in the text are ignored.
class BitStream {
public:
    BitStream& Add(std::string_view bits);
    BitStream& Repeat(std::string_view bits, int times);
    Bytes ToBytes() const;  // zero bits fill the last byte
    std::size_t Size() const { return bits_.size(); }

private:
    std::vector<bool> bits_;
};

// A private directory for one test, also made the library's temporary directory.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& Path() const { return path_; }
    std::string File(const std::string& name) const { return (path_ / name).string(); }
    // Number of entries in the directory.
    int Count() const;

private:
    std::filesystem::path path_;
};

void WriteFile(const std::string& path, const Bytes& bytes);
Bytes ReadFile(const std::string& path);

enum class Coding { kMH, kMR, kMMR };

struct DecodeResult {
    Bytes output;
    qm::DecodeOutcome outcome;
    std::vector<qm::Element> reference;  // the last reference line (MR, MMR)
};

// Runs one decoder directly on `input` (files in `dir`), reading codes a bit
// at a time (the reference) unless told otherwise.
DecodeResult RunDecoder(const TempDir& dir, Coding coding, const Bytes& input, int width = 0,
                        qm::DecoderPath path = qm::DecoderPath::kPerBit);
// The positions of the elements of a reference line.
std::vector<int> Positions(const std::vector<qm::Element>& line);

// A bilevel page, one byte per pixel (1 black).
struct Page {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
    std::uint8_t& At(int x, int y) { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

Page MakeWhitePage(int width, int height);
Page MakeBlackPage(int width, int height);
Page MakeTextPage(int width, int height, unsigned seed);
Page MakeLineArtPage(int width, int height);
Page MakeHalftonePage(int width, int height);
// Lines of one white and one black run whose lengths sweep 0 .. width.
Page MakeRunSweepPage(int width, int height);

// The page as the decoded page file holds it: one continuous bit stream,
// eight pixels a byte, the last incomplete byte padded with white.
Bytes PackContinuous(const Page& page);
// The page as rows padded to whole bytes (a P4 PBM body).
Bytes PackRows(const Page& page);

enum class TiffCoding { kMH, kMRK2, kMRK4, kMMR };

// Encodes the page with libtiff (least significant bit first, one strip) and
// returns the raw strip. For T.4 the return-to-control mark (six end-of-line
// codes, each with tag 1 in two-dimensional coding) is appended here: libtiff
// is told to write none. For T.6 libtiff ends the strip with the
// end-of-facsimile-block mark itself.
Bytes EncodeWithLibtiff(const TempDir& dir, const Page& page, TiffCoding coding, bool fillBits);

}  // namespace qmtest
