// Fault classes that fax decoders have shipped with, each aimed at ours:
// writes past the changing-element arrays, runs left of a0, zero and huge
// widths, division by zero in the BMP writer, garbage input, and state left
// over from the page decoded before.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "decode/decode.h"
#include "decode/decoders.h"
#include "emulator/bitmap.h"
#include "emulator/fax_coding.h"
#include "support/connection_access.h"
#include "pipeline/bmp_writer.h"
#include "support/test_support.h"

namespace qm::hardening {
namespace {

using emulator::Bitmap;
using emulator::Coding;

std::string FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The page's pixels as the decoded page file holds them: line after line in
// one bit stream, 1 for black, the last incomplete byte padded white.
std::string Packed(const Bitmap& page) {
    std::string bytes;
    int byte = 0;
    int bits = 0;
    for (int y = 0; y < page.Height(); ++y) {
        for (int x = 0; x < page.Width(); ++x) {
            byte = byte * 2 + (page.Get(x, y) ? 1 : 0);
            if (++bits == 8) {
                bytes += static_cast<char>(byte);
                byte = 0;
                bits = 0;
            }
        }
    }
    if (bits != 0) bytes += static_cast<char>(byte << (8 - bits));
    return bytes;
}

std::string Encode(const Bitmap& page, Coding coding) {
    const std::vector<std::uint8_t> bytes = emulator::EncodePage(page, coding);
    return std::string(bytes.begin(), bytes.end());
}

// Bits written lowest first into bytes, as the device sends fax data.
std::string Bits(const std::string& bits) {
    std::string bytes;
    for (std::size_t i = 0; i < bits.size(); i += 8) {
        int byte = 0;
        for (std::size_t b = 0; b < 8 && i + b < bits.size(); ++b) byte |= (bits[i + b] - '0') << b;
        bytes += static_cast<char>(byte);
    }
    return bytes;
}

struct Decoded {
    std::string bytes;
    DecodeOutcome outcome;
};

class DecoderFaultsTest : public ::testing::Test {
protected:
    void TearDown() override {
        qm::test::State().pCurPage = nullptr;
        EXPECT_TRUE(sandbox_.TempFiles().empty());
    }
    // Decodes coded bytes through the front end as the delivery does.
    Decoded Decode(int compress, int width, const std::string& coded, int height = 1) {
        const std::string in = sandbox_.TempDir() + "/IMDcoded.tmp";
        {
            std::ofstream out(in, std::ios::binary | std::ios::trunc);
            out << coded;
        }
        PageInfo page;
        page.nCompress = compress;
        page.nWidth = width;
        page.nHeight = height;
        qm::test::State().pCurPage = &page;
        char* path = const_cast<char*>(in.c_str());
        CDecode(compress, qm::test::State().pCurPage.load(), &qm::test::State().bCancel).Decompress(&path);
        qm::test::State().pCurPage = nullptr;
        Decoded result{FileBytes(path), LastDecodeOutcome()};
        DeleteFileA(path);
        std::free(path);
        return result;
    }
    Decoded Decode(Coding coding, const Bitmap& page) {
        return Decode(static_cast<int>(coding), page.Width(), Encode(page, coding), page.Height());
    }

    test::Sandbox sandbox_;
};

Bitmap Page(int width, int height, int seed) {
    Bitmap page(width, height);
    for (int y = 0; y < height; ++y) {
        for (int x = (y * seed) % 11; x < width; x += 5 + (x + y * seed) % 13) page.FillRect(x, y, 1 + (x + seed) % 4, 1);
    }
    return page;
}

TEST_F(DecoderFaultsTest, EveryOrderOfCodingsDecodesEachPageAsAlone) {
    // Different widths (one not a multiple of 8) and patterns, so that a
    // reference line or lookup table left from the page before would show.
    const Bitmap pages[] = {Page(200, 20, 3), Page(333, 17, 5)};
    const Coding codings[] = {Coding::MH, Coding::MR, Coding::MMR};
    for (Coding first : codings) {
        for (Coding second : codings) {
            for (int order = 0; order < 2; ++order) {
                const Bitmap& a = pages[order];
                const Bitmap& b = pages[1 - order];
                const Decoded da = Decode(first, a);
                const Decoded db = Decode(second, b);
                const std::string label = std::to_string(static_cast<int>(first)) + " then " +
                                          std::to_string(static_cast<int>(second)) + ", order " +
                                          std::to_string(order);
                EXPECT_EQ(da.bytes, Packed(a)) << label;
                EXPECT_EQ(db.bytes, Packed(b)) << label;
                EXPECT_EQ(db.outcome, DecodeOutcome::kEndOfPage) << label;
            }
        }
    }
}

TEST_F(DecoderFaultsTest, LinesWithMoreRunsThanTheElementArraysAreRefused) {
    // 30000 one-pixel runs a line: three times what the changing-element
    // arrays hold.
    Bitmap page(30000, 3);
    for (int y = 0; y < 3; ++y) {
        for (int x = y % 2; x < 30000; x += 2) page.Set(x, y);
    }
    EXPECT_EQ(Decode(Coding::MR, page).outcome, DecodeOutcome::kInvalidData);
    EXPECT_EQ(Decode(Coding::MMR, page).outcome, DecodeOutcome::kInvalidData);
    // The one-dimensional decoder keeps no arrays and decodes it whole.
    EXPECT_EQ(Decode(Coding::MH, page).bytes, Packed(page));
    // A page decoded afterwards is not disturbed by the refused one.
    const Bitmap small = Page(64, 6, 2);
    EXPECT_EQ(Decode(Coding::MR, small).bytes, Packed(small));
    EXPECT_EQ(Decode(Coding::MMR, small).bytes, Packed(small));
}

TEST_F(DecoderFaultsTest, RunsLeftOfA0AreInvalidData) {
    const std::string eol = "000000000001";
    const std::string vl3 = "0000010";
    // MR: a two-dimensional first line whose first code points left of the
    // line's start.
    EXPECT_EQ(Decode(2, 0, Bits(eol + "0" + vl3 + eol + "1")).outcome, DecodeOutcome::kInvalidData);
    // MMR, width 2: the same.
    EXPECT_EQ(Decode(3, 2, Bits(vl3 + vl3)).outcome, DecodeOutcome::kInvalidData);
    // MR: V0 to the end of the line, then VL3 back behind a0.
    EXPECT_EQ(Decode(2, 0, Bits(eol + "0" + "1" + vl3 + eol + "1")).outcome, DecodeOutcome::kInvalidData);
}

TEST_F(DecoderFaultsTest, ZeroAndHugeWidths) {
    const Bitmap page = Page(64, 4, 7);
    const std::string coded = Encode(page, Coding::MMR);
    const Decoded zero = Decode(3, 0, coded);
    EXPECT_EQ(zero.outcome, DecodeOutcome::kInvalidData);
    EXPECT_TRUE(zero.bytes.empty());
    // The widest line a page record can announce.
    Bitmap wide(65535, 3);
    wide.FillRect(0, 0, 65535, 1);
    wide.FillRect(65000, 1, 535, 2);
    wide.Set(3, 2);
    for (Coding coding : {Coding::MH, Coding::MR, Coding::MMR}) {
        EXPECT_EQ(Decode(coding, wide).bytes, Packed(wide)) << static_cast<int>(coding);
    }
    // The 64-pixel page's data with a line width of 65535 ends as invalid or
    // at the end of its data, within its data.
    const Decoded huge = Decode(3, 65535, coded);
    EXPECT_NE(huge.outcome, DecodeOutcome::kEndOfPage);
}

TEST_F(DecoderFaultsTest, GarbageEndsWithinItsData) {
    std::mt19937 random(7);
    std::string garbage(256 * 1024, '\0');
    for (char& c : garbage) c = static_cast<char>(random());
    for (int compress : {1, 2, 3}) {
        const Decoded d = Decode(compress, 1728, garbage);
        const bool ended = d.outcome == DecodeOutcome::kInvalidCode || d.outcome == DecodeOutcome::kInvalidData ||
                           d.outcome == DecodeOutcome::kEndOfInput || d.outcome == DecodeOutcome::kEndOfPage ||
                           d.outcome == DecodeOutcome::kUncompressed;
        EXPECT_TRUE(ended) << compress << ": " << DecodeOutcomeText(d.outcome);
        RecordProperty("decoded_bytes_" + std::to_string(compress), static_cast<int>(d.bytes.size()));
    }
}

// Codes that describe far more pixels than they take: in T.6 one bit (V0
// under an identical line) is a whole line, in T.4 a 12-bit make-up code 2560
// pixels. The decoded page file stops at the rows the record announces, or at
// 65535 rows of the page's width when it announces none.
TEST_F(DecoderFaultsTest, DecodedPagesStopAtTheLargestPageARecordDescribes) {
    struct Case {
        const char* name;
        int compress;
        int width;
        std::string coded;
    };
    std::string makeUps = "000000000001";  // EOL
    for (int line = 0; line < 40; ++line) {
        for (int i = 0; i < 100; ++i) makeUps += "000000011111";  // white 2560
        makeUps += "00110101" "0000110111";                        // white 0, black 0
    }
    const Case cases[] = {
        {"T.6, one bit a line", 3, 8, std::string(20000, '\xFF')},
        {"T.6, wide lines", 3, 1728, std::string(8200, '\xFF')},
        {"T.4 make-up codes", 1, 16, Bits(makeUps)},
    };
    for (const Case& c : cases) {
        const Decoded d = Decode(c.compress, c.width, c.coded, 0);
        EXPECT_EQ(d.bytes.size(), static_cast<std::size_t>((c.width + 7) / 8) * 65535u) << c.name;
        EXPECT_EQ(d.outcome, DecodeOutcome::kInvalidData) << c.name;
        const Decoded announced = Decode(c.compress, c.width, c.coded, 100);
        EXPECT_EQ(announced.bytes.size(), static_cast<std::size_t>((c.width + 7) / 8) * 100u) << c.name;
        EXPECT_EQ(announced.outcome, DecodeOutcome::kInvalidData) << c.name;
    }
    // A page the record describes whole is not touched by the bound.
    const Bitmap page = Page(8, 3000, 4);
    EXPECT_EQ(Decode(Coding::MMR, page).bytes, Packed(page));
}

// The BMP writer on decoded page files with every width edge: width 0 takes
// no rows (no division by zero), the widest width and height fit the header.
TEST_F(DecoderFaultsTest, BmpWriterAtWidthAndHeightEdges) {
    struct Case {
        int width;
        int height;
        int openMode;
        std::size_t decodedBytes;
        std::size_t expectedSize;
    };
    const Case cases[] = {
        {0, 10, 1, 100, 62},
        {0, 65535, 0, 100, 62},
        {1, 3, 1, 3, 62 + 3 * 4},
        {65535, 2, 1, 8192 * 2 + 5, 62 + 8192 * 2},
        {65535, 65535, 0, 8192, 62 + 8256},
    };
    for (const Case& c : cases) {
        const std::string path = sandbox_.TempDir() + "/DECpage.tmp";
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << std::string(c.decodedBytes, '\x5A');
        }
        PageInfo page;
        page.nWidth = c.width;
        page.nHeight = c.height;
        qm::test::State().pCurPage = &page;
        qm::test::State().nOpenMode = c.openMode;
        const int height = WriteBmpFile(path.c_str(), qm::test::State().pCurPage.load(), qm::test::State().nOpenMode.load());
        qm::test::State().nOpenMode = 1;
        EXPECT_EQ(height, c.height) << c.width;
        const std::string bmp = FileBytes(path);
        EXPECT_EQ(bmp.size(), c.expectedSize) << c.width << "x" << c.height;
        ASSERT_GE(bmp.size(), 62u);
        std::uint32_t declared = 0;
        std::memcpy(&declared, bmp.data() + 2, 4);
        const std::uint64_t stride = (static_cast<std::uint64_t>(c.width) + 31) / 32 * 4 + (c.openMode ? 0 : 64);
        EXPECT_EQ(declared, stride * static_cast<std::uint64_t>(c.height) + 62) << c.width;
        DeleteFileA(path.c_str());
    }
}

}  // namespace
}  // namespace qm::hardening
