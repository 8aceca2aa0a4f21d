/*
 * Builds coded bit streams and synthetic pages for the decoder tests, runs the decoder over real
 * files and returns what it wrote. A test spells codes as text in a BitStream, and RunDecoder puts
 * the packed bytes in a TempDir, decodes them and hands back the output, outcome and reference
 * line. Page makers fill one byte per pixel, 0 for white and 1 for black, and the two pack
 * functions turn that into the bits a decode should yield. Coded input is packed from the lowest
 * bit of each byte, pixels from the highest.
 */
#include "decode_test_util.h"

#include <atomic>
#include <fstream>
#include <random>
#include <stdexcept>

#include "quelmorn/platform.h"
#include "support/connection_access.h"

namespace qmtest {

// Characters other than 0 and 1 are skipped, so a code may be written with spaces between its
// groups.
BitStream& BitStream::Add(std::string_view bits) {
    for (char c : bits) {
        if (c == '0' || c == '1') bits_.push_back(c == '1');
    }
    return *this;
}

BitStream& BitStream::Repeat(std::string_view bits, int times) {
    for (int i = 0; i < times; ++i) Add(bits);
    return *this;
}

// The first bit added lands in bit 0 of byte 0. The twelve-bit code 000000000001 has its 1 at
// index 11, which is byte 1, bit 3, giving 0x00 0x08. Unused high bits of the last byte stay 0, so
// a decoder sees them as extra 0 bits.
Bytes BitStream::ToBytes() const {
    Bytes out((bits_.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < bits_.size(); ++i) {
        if (bits_[i]) out[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
    }
    return out;
}

TempDir::TempDir() {
    static std::atomic<int> counter{0};
    // The random number separates test processes running at the same time, the counter separates
    // directories within one process.
    path_ = std::filesystem::temp_directory_path() /
            ("qm-decode-test-" + std::to_string(std::random_device{}()) + "-" +
             std::to_string(counter.fetch_add(1)));
    std::filesystem::create_directories(path_);
    qm::platform::SetTempDirectory(path_.string());
}

TempDir::~TempDir() {
    qm::platform::SetTempDirectory("");
    // The error_code overload reports failure without throwing; an exception leaving a destructor
    // would end the test program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

int TempDir::Count() const {
    int n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(path_)) ++n;
    return n;
}

void WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

DecodeResult RunDecoder(const TempDir& dir, Coding coding, const Bytes& input, int width, qm::DecoderPath path) {
    const std::string in = dir.File("coded.bin");
    const std::string out = dir.File("decoded.bin");
    // Fresh files: truncating a file that holds data makes some file systems
    // flush it on close, which slows the many small decodes down.
    std::filesystem::remove(in);
    // With the old output gone, a run that creates no file makes ReadFile throw instead of
    // returning the previous run's bytes.
    std::filesystem::remove(out);
    WriteFile(in, input);
    const int compress = coding == Coding::kMH ? 1 : coding == Coding::kMR ? 2 : 3;
    qm::PageDecoder decoder(compress, width, path);
    decoder.SetPixelLimit(qm::PageRecordPixelLimit(qm::test::State().pCurPage.load()));
    // The flag is handed over by address, so a test sets bCancel before calling this and resets it
    // afterwards.
    decoder.SetCancelFlag(&qm::test::State().bCancel);
    const qm::DecodeOutcome outcome = decoder.DecodeFile(in.c_str(), out.c_str());
    return {ReadFile(out), outcome, decoder.ReferenceLine()};
}

std::vector<int> Positions(const std::vector<qm::Element>& line) {
    std::vector<int> positions;
    for (const qm::Element& e : line) positions.push_back(e.nPos);
    return positions;
}

Page MakeWhitePage(int width, int height) {
    Page p{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height, 0)};
    return p;
}

Page MakeBlackPage(int width, int height) {
    Page p{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height, 1)};
    return p;
}

// Only raw mt19937 values and remainders are used, so a given seed draws the same page with every
// standard library.
Page MakeTextPage(int width, int height, unsigned seed) {
    Page p = MakeWhitePage(width, height);
    std::mt19937 rng(seed);
    const int margin = width / 12;
    const int lineHeight = 14;
    for (int top = 6; top + lineHeight <= height; top += lineHeight + 6) {
        int x = margin;
        while (x < width - margin - 10) {
            if (rng() % 7 == 0) {  // a space between words
                x += 8;
                continue;
            }
            const int glyphWidth = 4 + static_cast<int>(rng() % 6);
            // A glyph: a few strokes inside its cell.
            for (int stroke = 0; stroke < 3; ++stroke) {
                const bool vertical = rng() % 2 == 0;
                const int sx = x + static_cast<int>(rng() % glyphWidth);
                const int sy = top + static_cast<int>(rng() % lineHeight);
                const int len = 2 + static_cast<int>(rng() % (vertical ? lineHeight : glyphWidth));
                for (int i = 0; i < len; ++i) {
                    const int px = vertical ? sx : sx + i;
                    const int py = vertical ? sy + i : sy;
                    // Strokes may run past their cell, so the right and bottom edges are checked;
                    // coordinates never go below 0. The second pixel makes vertical strokes two
                    // pixels wide.
                    if (px < width && py < height) p.At(px, py) = 1;
                    if (px + 1 < width && py < height) p.At(px + 1, py) = 1;
                }
            }
            x += glyphWidth + 2;
        }
    }
    return p;
}

Page MakeLineArtPage(int width, int height) {
    Page p = MakeWhitePage(width, height);
    const int cx = width / 2;
    const int cy = height / 2;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const long long dx = x - cx;
            const long long dy = y - cy;
            // Comparing squared distances avoids square roots: the ring at r = 10 covers d2 from
            // 100 to 168.
            const long long d2 = dx * dx + dy * dy;
            bool black = false;
            for (int r = 10; r < width; r += 37) {  // concentric rings, 3 pixels thick
                if (d2 >= 1LL * r * r && d2 < 1LL * (r + 3) * (r + 3)) black = true;
            }
            if (x == y || x == width - 1 - y * 3 || y == height / 3) black = true;  // lines
            if (x < 2 || x >= width - 2 || y < 2 || y >= height - 2) black = true;  // frame
            p.At(x, y) = black ? 1 : 0;
        }
    }
    return p;
}

Page MakeHalftonePage(int width, int height) {
    static const int bayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
    Page p = MakeWhitePage(width, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // The level runs from 0 (all white) to 16 (all black); level 5 blackens the five cells
            // holding 0 to 4 in each 4x4 tile. The height test keeps the divisor from becoming 0
            // on pages under 16 lines.
            const int level = (x * 17 / width + y * 3 / (height > 16 ? height / 16 : 1)) % 17;
            p.At(x, y) = bayer[y % 4][x % 4] < level ? 1 : 0;
        }
    }
    return p;
}

Page MakeRunSweepPage(int width, int height) {
    Page p = MakeWhitePage(width, height);
    for (int y = 0; y < height; ++y) {
        // Taking the remainder by width + 1 allows 0 to width, so a line may be wholly black or
        // wholly white.
        const int white = static_cast<int>((1LL * y * 97 + y * y) % (width + 1));
        for (int x = white; x < width; ++x) p.At(x, y) = 1;
        // Short runs at the end of every other line.
        if (y % 2 == 1) {
            // Working leftwards from the edge, runs of 1, 4, 7 up to 67 pixels overwrite the line,
            // odd lengths black and even ones white. They pass 64, where a run starts to need a
            // make-up code.
            int x = width - 1;
            for (int len = 1; x >= 0 && len < 70; len += 3) {
                for (int i = 0; i < len && x >= 0; ++i, --x) p.At(x, y) = static_cast<std::uint8_t>(len & 1);
            }
        }
    }
    return p;
}

// Rows follow each other without padding: two rows of 12 pixels take 3 bytes here but 4 in
// PackRows, which starts each row on a new byte.
Bytes PackContinuous(const Page& page) {
    const std::size_t bits = page.pixels.size();
    Bytes out((bits + 7) / 8, 0);
    for (std::size_t i = 0; i < bits; ++i) {
        if (page.pixels[i]) out[i / 8] |= static_cast<std::uint8_t>(0x80u >> (i % 8));
    }
    return out;
}

Bytes PackRows(const Page& page) {
    const int rowBytes = (page.width + 7) / 8;
    Bytes out(static_cast<std::size_t>(rowBytes) * page.height, 0);
    for (int y = 0; y < page.height; ++y) {
        for (int x = 0; x < page.width; ++x) {
            if (page.pixels[static_cast<std::size_t>(y) * page.width + x])
                out[static_cast<std::size_t>(y) * rowBytes + x / 8] |= static_cast<std::uint8_t>(0x80u >> (x % 8));
        }
    }
    return out;
}

}  // namespace qmtest
