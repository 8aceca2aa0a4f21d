// The run writer: bytes produced by sequences of runs, and the pending pixels
// that stay behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <utility>
#include <vector>

#include "decode/run_writer.h"
#include "decode_test_util.h"

namespace {

using qmtest::Bytes;

struct Run {
    int n;
    int black;
};

struct WriteRunCase {
    const char* name;
    std::vector<Run> runs;
    Bytes expected;
    int pendingBits;
    int pendingByte;
};
void PrintTo(const WriteRunCase& c, std::ostream* os) { *os << c.name; }

// Writes the runs into a scratch stream and returns what reached it.
std::pair<Bytes, qm::RunWriter> Write(const std::vector<Run>& runs) {
    std::FILE* file = std::tmpfile();
    EXPECT_NE(file, nullptr);
    qm::PageOutput out(file);
    qm::RunWriter writer;
    writer.pOut = &out;
    for (const Run& r : runs) qm::WriteRun(writer, r.n, r.black);
    EXPECT_TRUE(out.Flush());
    Bytes bytes;
    std::rewind(file);
    for (int c; (c = std::fgetc(file)) != EOF;) bytes.push_back(static_cast<std::uint8_t>(c));
    std::fclose(file);
    writer.pOut = nullptr;
    return {bytes, writer};
}

class WriteRunTable : public ::testing::TestWithParam<WriteRunCase> {};

TEST_P(WriteRunTable, BytesAndPendingPixels) {
    const WriteRunCase& c = GetParam();
    auto [bytes, writer] = Write(c.runs);
    EXPECT_EQ(bytes, c.expected);
    EXPECT_EQ(writer.nPendingBits, c.pendingBits);
    EXPECT_EQ(writer.nPendingByte, c.pendingByte);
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
    auto [bytes, writer] = Write({{3, 1}, {100005, 1}, {1000000, 0}});
    // 100008 black pixels, then a million white.
    ASSERT_EQ(bytes.size(), (100008u + 1000000u) / 8);
    for (std::size_t i = 0; i < 12501; ++i) ASSERT_EQ(bytes[i], 0xFF) << i;
    for (std::size_t i = 12501; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], 0x00) << i;
    EXPECT_EQ(writer.nPendingBits, 0);
}

}  // namespace
