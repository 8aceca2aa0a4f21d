// The decoder front end: the "DEC" file, the decoder chosen by the compression
// type, the deleted coded file and the path buffer handed to the caller.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "decode/decode.h"
#include "decode_test_util.h"
#include "quelmorn/platform.h"
#include "support/connection_access.h"

namespace {

using qm::DecodeOutcome;
using qmtest::BitStream;
using qmtest::Bytes;

// One MH page of one 16-pixel line (00 FF), one MR page of the same, and a
// T.6 page of one 16-pixel line 0F 80.
const Bytes kMhPage = BitStream().Add("000000000001" "10011" "000101").Repeat("000000000001", 6).ToBytes();
// White 10011 and black 000101 are runs of 8 each, which fill the 16 pixels as 00 FF. The 1 after
// each end-of-line code is the MR tag that marks the next line as coded in one dimension.
const Bytes kMrPage =
    BitStream().Add("0000000000011" "10011" "000101").Repeat("0000000000011", 6).ToBytes();
// Horizontal mode 001 carries white 4 (1011) and black 5 (0011). The mode 1 then runs white to the
// end of the line, as the reference line above is all white: 0000 1111 1000 0000 is 0F 80. Two
// end-of-line codes close the block.
const Bytes kMmrPage =
    BitStream().Add("001" "1011" "0011" "1").Add("000000000001000000000001").ToBytes();

// Gives each test a page record of 16 by 1 pixels, published through the library's shared state,
// and its own temporary directory. The tests read the record back from that state when they
// construct the decoder, so a test can change or clear it first.
class Decompress : public ::testing::Test {
protected:
    void SetUp() override {
        page_.nWidth = 16;
        page_.nHeight = 1;
        qm::test::State().pCurPage = &page_;
    }
    // page_ dies with the fixture while the shared state lives on, so the pointer must not be left
    // behind.
    void TearDown() override { qm::test::State().pCurPage = nullptr; }

    struct Result {
        std::string outPath;
        Bytes output;
        int ret;
    };

    // Runs Decompress on a coded file holding `input`; checks the caller's
    // string is untouched and the coded file gone.
    Result Run(int compress, const Bytes& input) {
        const std::string in = dir_.File("IMD0001.tmp");
        qmtest::WriteFile(in, input);
        char callerPath[300];
        std::strcpy(callerPath, in.c_str());
        // Decompress replaces this pointer, not the characters it points to; callerPath stays
        // available for the comparisons below.
        char* path = callerPath;
        qm::CDecode decode(compress, qm::test::State().pCurPage.load(), &qm::test::State().bCancel);
        const int ret = decode.Decompress(&path);
        EXPECT_STREQ(callerPath, in.c_str());
        EXPECT_NE(path, callerPath);
        EXPECT_FALSE(std::filesystem::exists(in));
        Result r{path ? path : "", {}, ret};
        if (path != nullptr && path[0] != '\0') r.output = qmtest::ReadFile(path);
        // The returned path is a heap buffer that the caller owns. It is released only after
        // outPath has copied it and the file has been read; free accepts null.
        std::free(path);
        return r;
    }

    qmtest::TempDir dir_;
    qm::PageInfo page_;
};

struct FrontEndCase {
    const char* name;
    int compress;
    const Bytes* input;
    Bytes expected;
    DecodeOutcome outcome;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name in
// failures.
void PrintTo(const FrontEndCase& c, std::ostream* os) { *os << c.name; }

// Decompress already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class DecompressTable : public Decompress, public ::testing::WithParamInterface<FrontEndCase> {};

TEST_P(DecompressTable, DecodesIntoADecFile) {
    const FrontEndCase& c = GetParam();
    const Result r = Run(c.compress, *c.input);
    // The return value is 1 even for the types without a decoder; only LastDecodeOutcome tells the
    // cases apart.
    EXPECT_EQ(r.ret, 1);
    const std::filesystem::path out(r.outPath);
    EXPECT_EQ(out.parent_path(), dir_.Path());
    EXPECT_EQ(out.filename().string().substr(0, 3), "DEC");
    EXPECT_EQ(r.output, c.expected);
    EXPECT_EQ(qm::LastDecodeOutcome(), c.outcome);
    // Only the decoded page file is left.
    EXPECT_EQ(dir_.Count(), 1);
}

// Types 1, 2 and 3 select MH, MR and MMR. Types 0 and 4 lie just outside that range and still
// yield a DEC file, with no bytes in it.
const FrontEndCase kFrontEndCases[] = {
    {"MH", 1, &kMhPage, {0x00, 0xFF}, DecodeOutcome::kEndOfPage},
    {"MR", 2, &kMrPage, {0x00, 0xFF}, DecodeOutcome::kEndOfPage},
    {"MMRWidthFromPageRecord", 3, &kMmrPage, {0x0F, 0x80}, DecodeOutcome::kEndOfPage},
    {"TypeZeroGivesEmptyFile", 0, &kMhPage, {}, DecodeOutcome::kNoDecoder},
    {"TypeFourGivesEmptyFile", 4, &kMhPage, {}, DecodeOutcome::kNoDecoder},
};

INSTANTIATE_TEST_SUITE_P(Types, DecompressTable, ::testing::ValuesIn(kFrontEndCases),
                         [](const auto& p) { return std::string(p.param.name); });

// The record is cleared after SetUp and before Run builds the decoder, so type 3 has no line width
// to work with.
TEST_F(Decompress, MmrWithoutPageRecordDecodesNothing) {
    qm::test::State().pCurPage = nullptr;
    const Result r = Run(3, kMmrPage);
    EXPECT_TRUE(r.output.empty());
    EXPECT_EQ(qm::LastDecodeOutcome(), DecodeOutcome::kNoDecoder);
}

// Run can't be used here, since it writes the coded file first. The input's directory is expected
// not to exist, so opening it fails, yet an output file is still made.
TEST_F(Decompress, MissingCodedFileLeavesAnEmptyDecFile) {
    char callerPath[] = "/nonexistent-dir/IMD0002.tmp";
    char* path = callerPath;
    qm::CDecode decode(1, qm::test::State().pCurPage.load(), &qm::test::State().bCancel);
    EXPECT_EQ(decode.Decompress(&path), 1);
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(qm::LastDecodeOutcome(), DecodeOutcome::kInputOpenFailed);
    EXPECT_TRUE(qmtest::ReadFile(path).empty());
    std::filesystem::remove(path);
    std::free(path);
}

TEST_F(Decompress, NoTemporaryFileGivesAnEmptyPath) {
    const std::string in = dir_.File("IMD0003.tmp");
    qmtest::WriteFile(in, kMhPage);
    // From here on no output file can be created, while the coded file written above remains
    // readable.
    qm::platform::SetTempDirectory(dir_.File("no-such-dir"));
    char callerPath[300];
    std::strcpy(callerPath, in.c_str());
    char* path = callerPath;
    qm::CDecode decode(1, qm::test::State().pCurPage.load(), &qm::test::State().bCancel);
    EXPECT_EQ(decode.Decompress(&path), 1);
    // Restored before the assertions, because a failing ASSERT_NE returns from the test at once.
    qm::platform::SetTempDirectory(dir_.Path().string());
    ASSERT_NE(path, nullptr);
    // Without an output file the caller still gets an allocated string, an empty one, and has to
    // free it.
    EXPECT_STREQ(path, "");
    EXPECT_EQ(qm::LastDecodeOutcome(), DecodeOutcome::kOutputOpenFailed);
    std::free(path);
}

}  // namespace
