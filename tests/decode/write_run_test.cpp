// The run writer: bytes produced by sequences of runs, the last partly filled
// byte, the pixel limit and failed writes; lines written from their changing
// elements.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "decode/line_engine.h"
#include "decode/pixel_writer.h"
#include "decode_test_util.h"

namespace {

using qmtest::Bytes;

struct Run {
    int n;
    int black;
};

using Runs = std::vector<Run>;

struct WriteRunCase {
    const char* name;
    std::vector<Run> runs;
    Bytes expected;
    int pendingBits;
    int pendingByte;
};
void PrintTo(const WriteRunCase& c, std::ostream* os) { *os << c.name; }

// Writes the runs through a pixel writer into memory and returns the page.
Bytes Write(const std::vector<Run>& runs, std::uint64_t limit = ~std::uint64_t{0}) {
    Bytes bytes;
    qm::MemorySink sink(bytes, 0);
    qm::PixelWriter writer(sink, limit);
    for (const Run& r : runs) writer.Put(r.n, r.black);
    EXPECT_TRUE(writer.Finish());
    return bytes;
}

// The same, one pixel at a time.
Bytes Naive(const std::vector<Run>& runs) {
    Bytes bytes;
    std::size_t bit = 0;
    for (const Run& r : runs) {
        for (int i = 0; i < r.n; ++i, ++bit) {
            if (bit % 8 == 0) bytes.push_back(0);
            if (r.black) bytes.back() |= static_cast<std::uint8_t>(0x80u >> (bit % 8));
        }
    }
    return bytes;
}

class WriteRunTable : public ::testing::TestWithParam<WriteRunCase> {};

// Whole bytes as they are complete; the pixels of a last byte that the runs
// do not fill are kept, padded with white.
TEST_P(WriteRunTable, BytesAndTheLastPartialByte) {
    const WriteRunCase& c = GetParam();
    Bytes expected = c.expected;
    if (c.pendingBits > 0) expected.push_back(static_cast<std::uint8_t>(c.pendingByte << (8 - c.pendingBits)));
    EXPECT_EQ(Write(c.runs), expected);
}

const WriteRunCase kWriteRunCases[] = {
    {"W3B2W3", {{3, 0}, {2, 1}, {3, 0}}, {0x18}, 0, 0},
    {"B2W2B2W2", {{2, 1}, {2, 0}, {2, 1}, {2, 0}}, {0xCC}, 0, 0},
    {"W20LeavesFour", {{20, 0}}, {0x00, 0x00}, 4, 0},
    {"W20B4", {{20, 0}, {4, 1}}, {0x00, 0x00, 0x0F}, 0, 0},
    {"B1Pending", {{1, 1}}, {}, 1, 0x01},
    {"W1B2Pending", {{1, 0}, {2, 1}}, {}, 3, 0x03},
    {"B8WholeByte", {{8, 1}}, {0xFF}, 0, 0},
    {"B17", {{17, 1}}, {0xFF, 0xFF}, 1, 0x01},
    {"W5B11", {{5, 0}, {11, 1}}, {0x07, 0xFF}, 0, 0},
    {"ZeroRunChangesNothing", {{3, 1}, {0, 0}, {0, 1}, {5, 1}}, {0xFF}, 0, 0},
    {"ZeroRunOnEmptyWriter", {{0, 1}}, {}, 0, 0},
    {"W1B7W1B7", {{1, 0}, {7, 1}, {1, 0}, {7, 1}}, {0x7F, 0x7F}, 0, 0},
    {"B7W10", {{7, 1}, {10, 0}}, {0xFE, 0x00}, 1, 0},
    {"B6W1B10", {{6, 1}, {1, 0}, {10, 1}}, {0xFD, 0xFF}, 1, 0x01},
    {"W2B3W1FillsPartly", {{2, 0}, {3, 1}, {1, 0}}, {}, 6, 0x0E},
    {"OddWidthLinesContinue", {{5, 1}, {5, 0}, {5, 1}, {1, 0}}, {0xF8, 0x3E}, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Runs, WriteRunTable, ::testing::ValuesIn(kWriteRunCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(WriteRun, LongRunsAreWholeBytesAcrossBufferRefills) {
    const Bytes bytes = Write({{3, 1}, {100005, 1}, {1000000, 0}});
    // 100008 black pixels, then a million white.
    ASSERT_EQ(bytes.size(), (100008u + 1000000u) / 8);
    for (std::size_t i = 0; i < 12501; ++i) ASSERT_EQ(bytes[i], 0xFF) << i;
    for (std::size_t i = 12501; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], 0x00) << i;
}

// Runs of every length from 0 to 200 after every fill of the 64-bit word
// (0..63 pixels held), in both colours: the word-wide writer places each
// pixel where a pixel-at-a-time writer does.
TEST(WriteRun, EveryRunLengthAtEveryWordOffsetMatchesPixelByPixel) {
    for (int held = 0; held < 64; ++held) {
        for (int n = 0; n <= 200; ++n) {
            for (int black = 0; black < 2; ++black) {
                const Runs runs = {{held, 1 - black}, {n, black}, {5, 1 - black}, {70, black}};
                ASSERT_EQ(Write(runs), Naive(runs)) << "held " << held << " run " << n << " black " << black;
            }
        }
    }
}

// Pixels beyond the limit are dropped, the writer says so, and the page ends
// at the limit (its last byte padded white).
TEST(WriteRun, PixelsBeyondTheLimitAreDropped) {
    Bytes bytes;
    qm::MemorySink sink(bytes, 0);
    qm::PixelWriter writer(sink, 20);
    EXPECT_TRUE(writer.Put(12, 1));
    EXPECT_TRUE(writer.Put(8, 0));  // exactly at the limit
    EXPECT_FALSE(writer.OverLimit());
    EXPECT_FALSE(writer.Put(1, 1));
    EXPECT_TRUE(writer.OverLimit());
    EXPECT_FALSE(writer.Put(100, 1));
    EXPECT_TRUE(writer.Finish());
    EXPECT_EQ(bytes, (Bytes{0xFF, 0xF0, 0x00}));
}

// A sink that fails its first write: every later run is refused and Finish
// reports the failure.
class FailingSink : public qm::PageSink {
public:
    bool Drain(std::uint8_t* pEnd, std::uint8_t** ppBegin, std::uint8_t** ppLimit) override {
        if (pEnd != nullptr) failed_ = true;
        *ppBegin = buffer_;
        *ppLimit = buffer_ + sizeof buffer_;
        return !failed_;
    }
    bool Close(std::uint8_t*) override {
        failed_ = true;
        return false;
    }

private:
    bool failed_ = false;
    std::uint8_t buffer_[64];
};

TEST(WriteRun, AFailedWriteIsReported) {
    {
        FailingSink sink;
        qm::PixelWriter writer(sink, ~std::uint64_t{0});
        EXPECT_TRUE(writer.Put(64 * 8, 1));   // fills the region
        EXPECT_FALSE(writer.Put(64 * 8, 1));  // the block write fails
        EXPECT_FALSE(writer.Finish());
        EXPECT_TRUE(writer.WriteFailed());
    }
    {
        FailingSink sink;  // fails at the last block only
        qm::PixelWriter writer(sink, ~std::uint64_t{0});
        EXPECT_TRUE(writer.Put(13, 1));
        EXPECT_FALSE(writer.Finish());
    }
}

// A line written from its changing elements, after any number of pixels
// already held in the writer's word: dense lines go a word at a time (a mark
// where the colour changes and a prefix XOR), sparse ones run by run. Either
// way each pixel lands where writing the runs one by one puts it, including
// neighbouring elements of one colour, elements at one position, an element
// right behind the line's last pixel, and the lead colour. The marks are
// made as the line engine makes them while it records the elements (the
// first one's is left to the writing); lines wider than the marks reach
// have marks for their first pixels only.
TEST(WriteRun, LinesFromTheirElementsMatchTheirRuns) {
    std::uint32_t seed = 12345;
    const auto next = [&seed](std::uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    // One set of marks for every line, as in a decode: each line must leave
    // them clear for the next.
    std::vector<std::uint8_t> marks(qm::kMarkBytes);
    for (const bool alternating : {false, true}) {
        for (const int width : {1, 63, 64, 65, 130, 1728, 1730, qm::kMaxWordLinePixels, qm::kMaxWordLinePixels + 9}) {
            for (const int gap : {3, 200}) {  // up to this many pixels between elements: dense, sparse
                for (int held = 0; held < 64; ++held) {
                    const int lead = static_cast<int>(next(2));
                    std::vector<qm::ElementKey> keys(1);  // index 0 is not used
                    Runs runs = {{held, 1}};
                    int at = 1;
                    int colour = lead;
                    // Steps of 0 give elements at one position (not on an
                    // alternating line).
                    const auto step = [&] { return static_cast<int>(next(gap)) + (alternating ? 1 : 0); };
                    for (int pos = 1 + static_cast<int>(next(gap)); pos <= width + 1; pos += step()) {
                        runs.push_back({pos - at, colour});
                        colour = alternating && keys.size() > 1 ? 1 - colour : static_cast<int>(next(2));
                        keys.push_back(qm::Key(pos, colour));
                        at = pos;
                        if (pos == width + 1) break;
                    }
                    runs.push_back({width + 1 - at > 0 ? width + 1 - at : 0, colour});
                    runs.push_back({5, 0});

                    Bytes bytes;
                    {
                        qm::MemorySink sink(bytes, 0);
                        qm::PixelWriter writer(sink, ~std::uint64_t{0});
                        writer.Put(held, 1);
                        for (std::size_t k = 2; k < keys.size(); ++k)
                            if (qm::HasMark(keys[k])) marks[qm::MarkByte(keys[k])] ^= qm::Change(keys[k - 1], keys[k]);
                        qm::FillLine(writer, marks.data(), keys.data(), static_cast<int>(keys.size()) - 1, width, lead);
                        writer.Put(5, 0);
                        ASSERT_TRUE(writer.Finish());
                    }
                    ASSERT_EQ(bytes, Naive(runs))
                        << "alternating " << alternating << " width " << width << " gap " << gap << " held " << held;
                }
            }
        }
    }
}

}  // namespace
