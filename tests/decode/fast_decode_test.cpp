// The fast decoders against the per-bit decoders: the same decoded page file
// and the same outcome on libtiff-coded pages, on every cut-off of them, on
// changed bits and bytes, on wrong line widths and on random data.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>

#include "decode/code_tables.h"
#include "decode/code_reader.h"
#include "decode/decoders.h"
#include "decode_test_util.h"
#include "support/connection_access.h"

namespace {

using qmtest::Bytes;
using qmtest::Coding;
using qmtest::Page;
using qmtest::TempDir;
using qmtest::TiffCoding;

qmtest::DecodeResult RunFast(const TempDir& dir, Coding coding, const Bytes& input, int width) {
    return qmtest::RunDecoder(dir, coding, input, width, qm::DecoderPath::kFast);
}

// Both paths on one input; a failure names what was decoded.
void ExpectSame(const TempDir& dir, Coding coding, const Bytes& input, int width,
                const std::string& what) {
    const qmtest::DecodeResult perBit = qmtest::RunDecoder(dir, coding, input, width);
    const qmtest::DecodeResult fast = RunFast(dir, coding, input, width);
    ASSERT_EQ(fast.outcome, perBit.outcome) << what << ": " << qm::DecodeOutcomeText(fast.outcome)
                                            << " instead of " << qm::DecodeOutcomeText(perBit.outcome);
    ASSERT_EQ(fast.output.size(), perBit.output.size()) << what;
    ASSERT_TRUE(fast.output == perBit.output) << what;
}

Coding DecoderOf(TiffCoding coding) {
    switch (coding) {
        case TiffCoding::kMH: return Coding::kMH;
        case TiffCoding::kMRK2:
        case TiffCoding::kMRK4: return Coding::kMR;
        case TiffCoding::kMMR: return Coding::kMMR;
    }
    return Coding::kMH;
}

const char* NameOf(TiffCoding coding) {
    switch (coding) {
        case TiffCoding::kMH: return "MH";
        case TiffCoding::kMRK2: return "MR K=2";
        case TiffCoding::kMRK4: return "MR K=4";
        case TiffCoding::kMMR: return "MMR";
    }
    return "?";
}

struct PageCase {
    const char* name;
    Page (*make)(int width, int height);
    int width;
    int height;
};

Page Text(int width, int height) { return qmtest::MakeTextPage(width, height, 7); }

const PageCase kPages[] = {
    {"text", Text, 1728, 60},
    {"line-art", qmtest::MakeLineArtPage, 1728, 60},
    {"halftone", qmtest::MakeHalftonePage, 1728, 40},
    {"run-sweep", qmtest::MakeRunSweepPage, 203, 30},
    {"black", qmtest::MakeBlackPage, 1731, 4},
    {"white", qmtest::MakeWhitePage, 1728, 4},
};

const TiffCoding kCodings[] = {TiffCoding::kMH, TiffCoding::kMRK2, TiffCoding::kMRK4, TiffCoding::kMMR};

class FastDecodeTest : public ::testing::Test {
protected:
    void TearDown() override { qm::test::State().bCancel = 0; }
    TempDir dir_;
};

TEST_F(FastDecodeTest, CodedPagesDecodeAlike) {
    for (const PageCase& pc : kPages) {
        const Page page = pc.make(pc.width, pc.height);
        for (TiffCoding coding : kCodings) {
            for (bool fill : {false, true}) {
                const Bytes coded = qmtest::EncodeWithLibtiff(dir_, page, coding, fill);
                const std::string what = std::string(pc.name) + " " + NameOf(coding) + (fill ? " fill" : "");
                ExpectSame(dir_, DecoderOf(coding), coded, pc.width, what);
                // The fast path decodes the page itself, not merely as the
                // per-bit path does.
                EXPECT_EQ(RunFast(dir_, DecoderOf(coding), coded, pc.width).output,
                          qmtest::PackContinuous(page))
                    << what;
            }
        }
    }
}

TEST_F(FastDecodeTest, CutOffPagesDecodeAlike) {
    for (const PageCase& pc : kPages) {
        const Page page = pc.make(pc.width, pc.height);
        for (TiffCoding coding : kCodings) {
            const Bytes coded = qmtest::EncodeWithLibtiff(dir_, page, coding, false);
            // Every length near both ends, and a spread in between.
            const std::size_t step = coded.size() / 40 + 1;
            for (std::size_t n = 0; n < coded.size(); n += (n < 24 || n + 24 > coded.size()) ? 1 : step) {
                const Bytes cut(coded.begin(), coded.begin() + static_cast<std::ptrdiff_t>(n));
                ExpectSame(dir_, DecoderOf(coding), cut, pc.width,
                           std::string(pc.name) + " " + NameOf(coding) + " cut to " + std::to_string(n));
            }
        }
    }
}

TEST_F(FastDecodeTest, ChangedBitsAndBytesDecodeAlike) {
    std::mt19937 rng(20240611);
    for (const PageCase& pc : kPages) {
        const Page page = pc.make(pc.width, pc.height);
        for (TiffCoding coding : kCodings) {
            const Bytes coded = qmtest::EncodeWithLibtiff(dir_, page, coding, true);
            std::uniform_int_distribution<std::size_t> at(0, coded.size() - 1);
            for (int i = 0; i < 40; ++i) {
                Bytes changed = coded;
                const std::size_t pos = at(rng);
                std::string what = std::string(pc.name) + " " + NameOf(coding);
                switch (i % 4) {
                    case 0:
                        changed[pos] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
                        what += " bit flipped in byte " + std::to_string(pos);
                        break;
                    case 1:
                        changed[pos] = static_cast<std::uint8_t>(rng());
                        what += " byte " + std::to_string(pos) + " replaced";
                        break;
                    case 2:
                        changed[pos] = 0;
                        what += " byte " + std::to_string(pos) + " zeroed";
                        break;
                    default:
                        changed.erase(changed.begin() + static_cast<std::ptrdiff_t>(pos));
                        what += " byte " + std::to_string(pos) + " dropped";
                        break;
                }
                ExpectSame(dir_, DecoderOf(coding), changed, pc.width, what);
            }
        }
    }
}

TEST_F(FastDecodeTest, WrongLineWidthsDecodeAlike) {
    const Page page = qmtest::MakeLineArtPage(1728, 40);
    const Bytes coded = qmtest::EncodeWithLibtiff(dir_, page, TiffCoding::kMMR, false);
    for (int width : {1, 7, 8, 864, 1727, 1729, 2048, 4000}) {
        ExpectSame(dir_, Coding::kMMR, coded, width, "MMR width " + std::to_string(width));
    }
}

TEST_F(FastDecodeTest, RandomDataDecodesAlike) {
    std::mt19937 rng(7);
    for (int i = 0; i < 300; ++i) {
        Bytes data(1 + rng() % 64);
        // Mostly sparse bytes: they form long codes, fill and end-of-line codes.
        for (auto& b : data) b = static_cast<std::uint8_t>(i % 2 ? rng() : (rng() & rng() & rng()));
        for (Coding coding : {Coding::kMH, Coding::kMR, Coding::kMMR}) {
            ExpectSame(dir_, coding, data, 1 + static_cast<int>(rng() % 64), "random input " + std::to_string(i));
        }
    }
}

TEST_F(FastDecodeTest, CancelStopsBothBeforeTheFirstByte) {
    const Page page = Text(1728, 20);
    for (TiffCoding coding : kCodings) {
        const Bytes coded = qmtest::EncodeWithLibtiff(dir_, page, coding, false);
        qm::test::State().bCancel = 1;
        const qmtest::DecodeResult fast = RunFast(dir_, DecoderOf(coding), coded, 1728);
        ExpectSame(dir_, DecoderOf(coding), coded, 1728, std::string("cancelled ") + NameOf(coding));
        qm::test::State().bCancel = 0;
        if (DecoderOf(coding) == Coding::kMMR) {
            EXPECT_EQ(fast.outcome, qm::DecodeOutcome::kEndOfPage);  // T.6 decoding is not cancelled
        } else {
            EXPECT_EQ(fast.outcome, qm::DecodeOutcome::kCancelled);
            EXPECT_TRUE(fast.output.empty());
        }
    }
}

// Hand-made streams at the edges of the end conditions.
TEST_F(FastDecodeTest, EndConditionsDecodeAlike) {
    struct Case {
        const char* name;
        Coding coding;
        const char* bits;
        int width;
    };
    const Case cases[] = {
        {"MH fill then end of line", Coding::kMH, "000000000000000000001 0111 11 0000000000001", 0},
        {"MH six end-of-line codes mid-byte", Coding::kMH, "000000000001 000000000001 000000000001 000000000001 000000000001 000000000001 0111", 0},
        {"MH fourteen-bit invalid", Coding::kMH, "0111 00000011111111", 0},
        {"MR tag then modes", Coding::kMR, "000000000001 1 0111 11 000000000001 0 1 1 1 000000000001 1", 0},
        {"MR horizontal across a line end", Coding::kMR, "000000000001 1 0111 11 000000000001 0 001 0111 000000000001 1 11", 0},
        {"MR thirteen-bit mode invalid", Coding::kMR, "000000000001 1 0111 11 000000000001 0 0000001000000", 0},
        {"MMR extension after one end of line", Coding::kMMR, "1 000000000001 0000001111 1 1 1 1 1 1 1 1 1 1", 16},
        {"MMR extension then horizontal runs", Coding::kMMR, "000000000001 0000001111 001 0111 11 0111", 16},
        {"MMR many zeros then a one", Coding::kMMR, "1 0000000000000000000000001 1", 16},
        {"MMR uncompressed at once", Coding::kMMR, "0000001111 1 1", 16},
    };
    for (const Case& c : cases) {
        const Bytes bytes = qmtest::BitStream().Add(c.bits).ToBytes();
        ExpectSame(dir_, c.coding, bytes, c.width, c.name);
        // And every way of ending the data early.
        for (std::size_t n = 0; n < bytes.size(); ++n) {
            ExpectSame(dir_, c.coding, Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n)),
                       c.width, std::string(c.name) + " cut to " + std::to_string(n));
        }
    }
}

// Runs of 0 bits (fill, or a T.6 mode code of 0 bits) of every length from
// every bit offset: the 1 that ends them lands at every place of the fast
// decoders' bit buffer, its top included.
TEST_F(FastDecodeTest, ZeroRunsOfEveryLengthDecodeAlike) {
    for (Coding coding : {Coding::kMH, Coding::kMR, Coding::kMMR}) {
        for (int offset = 0; offset < 8; ++offset) {
            for (int zeros = 11; zeros <= 140; ++zeros) {
                qmtest::BitStream stream;
                stream.Add("000000000001 1").Add(std::string(static_cast<std::size_t>(offset), '1'));
                // What follows is long enough to fill the whole buffer behind the 1.
                stream.Add(std::string(static_cast<std::size_t>(zeros), '0')).Add("1");
                stream.Repeat("0111 11 000000000001 1", 6);
                ExpectSame(dir_, coding, stream.ToBytes(), 16,
                           "offset " + std::to_string(offset) + ", " + std::to_string(zeros) + " zeros");
            }
        }
    }
}

TEST(FastDecodeTables, OneAndTwoDimensionalCodesAreDecidedWithinFourteenBits) {
    for (int sel = 0; sel < qm::kSelCount; ++sel) {
        const qm::CodeTable& table = qm::TableFor(static_cast<qm::CodeSel>(sel));
        for (std::uint32_t w = 0; w <= qm::kPeekMask; ++w) {
            // Only fourteen 0 bits leave a T.6 mode code open.
            ASSERT_EQ(table.aLong[w].nKind == qm::kUndecided, sel == qm::kSelMmrMode && w == 0) << sel << " " << w;
        }
    }
}

// The table reader decides a leading 1 bit of a mode code without its table.
TEST(FastDecodeTables, AOneBitIsTheOneBitModeInBothModeSets) {
    for (const qm::CodeSel sel : {qm::kSelMrMode, qm::kSelMmrMode}) {
        qm::CodeGatherer gatherer(sel);
        const qm::CodeEntry e = gatherer.Step(1);
        EXPECT_EQ(e.nKind, qm::kMatch) << sel;
        EXPECT_EQ(e.nLength, 1) << sel;
        EXPECT_EQ(e.nValue, qm::kOneBitMode) << sel;
    }
}

// Each table holds, for every 14-bit sequence, what the per-bit recognition
// decides on those bits and at which bit; the 8-bit tables give the same.
TEST(FastDecodeTables, TablesHoldThePerBitDecisions) {
    for (int sel = 0; sel < qm::kSelCount; ++sel) {
        const qm::CodeTable& table = qm::TableFor(static_cast<qm::CodeSel>(sel));
        for (std::uint32_t w = 0; w <= qm::kPeekMask; ++w) {
            qm::CodeGatherer gatherer(static_cast<qm::CodeSel>(sel));
            qm::CodeEntry perBit{0, qm::kPeekBits, qm::kUndecided};
            for (int i = 0; i < qm::kPeekBits; ++i) {
                const qm::CodeEntry e = gatherer.Step(static_cast<int>((w >> i) & 1));
                if (e.nKind != qm::kGoOn) {
                    perBit = e;
                    break;
                }
            }
            const qm::CodeEntry direct = table.aLong[w];
            ASSERT_EQ(direct.nKind, perBit.nKind) << sel << " " << w;
            ASSERT_EQ(direct.nLength, perBit.nLength) << sel << " " << w;
            ASSERT_EQ(direct.nValue, perBit.nValue) << sel << " " << w;
            const qm::CodeEntry viaShort = table.Find(w);
            ASSERT_EQ(viaShort.nLength, direct.nLength) << w;
            ASSERT_EQ(viaShort.nKind, direct.nKind) << w;
            ASSERT_EQ(viaShort.nValue, direct.nValue) << w;
        }
    }
    // White 0111 is run 2 (first bit in bit 0 of the index); the end of line
    // is found in twelve bits.
    const qm::CodeTable& white = qm::TableFor(qm::kSelMhWhite);
    const qm::CodeTable& black = qm::TableFor(qm::kSelMhBlack);
    EXPECT_EQ(white.aLong[0b1110].nValue, 2);
    EXPECT_EQ(white.aLong[0b1110].nLength, 4);
    EXPECT_EQ(black.aLong[1u << 11].nValue, qm::kEndOfLineRun);
    EXPECT_EQ(black.aLong[1u << 11].nLength, 12);
    EXPECT_EQ(white.aLong[0].nKind, qm::kFill);
}

// The horizontal mode's table holds, for every 10 bits after the mode code,
// the two terminating codes the per-bit recognition finds in them (the first
// of the given colour), where each is a run of at least a pixel; else 0.
TEST(FastDecodeTables, HorizontalRunsHoldThePerBitDecisions) {
    // The first run-length code from bit nFrom of w on, within 10 bits.
    const auto perBit = [](qm::CodeSel sel, std::uint32_t w, int nFrom) {
        qm::CodeGatherer gatherer(sel);
        for (int i = nFrom; i < qm::kPairBits; ++i) {
            const qm::CodeEntry e = gatherer.Step(static_cast<int>((w >> i) & 1));
            if (e.nKind != qm::kGoOn) return e;
        }
        return qm::CodeEntry{0, 0, qm::kUndecided};
    };
    int nFilled = 0;
    for (const auto& [mode, white] : {std::pair{qm::kSelMrMode, qm::kSelMrWhite}, {qm::kSelMmrMode, qm::kSelMmrWhite}}) {
        const qm::CodeTable& table = qm::TableFor(mode);
        for (int colour = 0; colour < 2; ++colour) {
            for (std::uint32_t w = 0; w <= qm::kPairMask; ++w) {
                const qm::CodeEntry first = perBit(qm::RunSel(white, colour), w, 0);
                const qm::CodeEntry second = perBit(qm::RunSel(white, 1 - colour), w, first.nLength);
                const bool bBoth = first.nKind == qm::kMatch && second.nKind == qm::kMatch && first.nValue >= 1 &&
                                   first.nValue < 64 && second.nValue >= 1 && second.nValue < 64;
                const qm::PeekedRuns expected =
                    bBoth ? static_cast<qm::PeekedRuns>(first.nLength + second.nLength) |
                                static_cast<qm::PeekedRuns>(first.nValue) << 8 |
                                static_cast<qm::PeekedRuns>(second.nValue) << 16
                          : 0;
                ASSERT_EQ(table.aHorizontal[colour][w], expected) << mode << " colour " << colour << " " << w;
                nFilled += bBoth ? 1 : 0;
            }
        }
        // White 0111 (run 2), then black 10 (run 3), the first bit in bit 0.
        EXPECT_EQ(table.aHorizontal[0][0b011110], 6u | 2u << 8 | 3u << 16) << mode;
    }
    EXPECT_GT(nFilled, 0);
}

// Decompress runs the fast path unless told otherwise.
TEST(FastDecodePath, FastIsTheDefault) {
    EXPECT_EQ(qm::SelectedDecoderPath(), qm::DecoderPath::kFast);
    qm::SelectDecoderPath(qm::DecoderPath::kPerBit);
    EXPECT_EQ(qm::SelectedDecoderPath(), qm::DecoderPath::kPerBit);
    qm::SelectDecoderPath(qm::DecoderPath::kFast);
}

}  // namespace
