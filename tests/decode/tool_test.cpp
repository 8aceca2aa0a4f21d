// The quelmorn tool's decode command, run as a separate process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "decode_test_util.h"

namespace {

using qmtest::Bytes;

// The exit code is the tool's own, read back from a file, not the status that std::system returns
// for the shell.
struct RunResult {
    int exitCode;
    std::string out;
    std::string err;
};

// Makes one shell word of any text. Nothing is special to the shell inside single quotes except
// the quote itself, which is written by closing the word, adding an escaped quote and opening it
// again: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Reads in binary mode, so the text compared is byte for byte what the tool wrote. A file that
// cannot be opened gives an empty string.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class Tool : public ::testing::Test {
protected:
    // Runs the tool with `args` and TMPDIR set to a directory of its own, so
    // that leftover temporary files show up; `env`: more variables.
    RunResult Run(const std::string& args, const std::string& env = "") {
        const std::string out = dir_.File("stdout.txt");
        const std::string err = dir_.File("stderr.txt");
        const std::string rc = dir_.File("rc.txt");
        // The variables stand before the command, so they hold for the tool alone. The arguments
        // go in unquoted for the shell to split, which is why callers quote each path themselves.
        // The tool's status has to be saved straight after it ends, before another command
        // replaces it.
        const std::string cmd = "TMPDIR=" + Quote(toolTmp_.string()) + " " + env + " " + Quote(QM_TOOL_PATH) + " " + args +
                                " >" + Quote(out) + " 2>" + Quote(err) + "; echo $? >" + Quote(rc);
        // The last command of the line is the echo, so this is 0 even when the tool fails; it
        // checks only that the shell ran and could save the status.
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        RunResult r{std::atoi(Slurp(rc).c_str()), Slurp(out), Slurp(err)};
        return r;
    }
    // The directory must exist before the first run. The captured output goes beside it in the
    // test directory, not into it, so whatever is found inside was left by the tool.
    void SetUp() override {
        toolTmp_ = dir_.Path() / "tool-tmp";
        std::filesystem::create_directories(toolTmp_);
    }
    bool ToolTempIsEmpty() const { return std::filesystem::is_empty(toolTmp_); }

    qmtest::TempDir dir_;
    std::filesystem::path toolTmp_;
};

// The coding appears as libtiff's value for making the input and as the word given to --coding;
// the two must agree.
struct PbmCase {
    const char* name;
    qmtest::TiffCoding tiff;
    const char* coding;
    int width;
};
void PrintTo(const PbmCase& c, std::ostream* os) { *os << c.name; }

// Adds a parameter to the plain fixture instead of building it in, so Tool can also serve the
// TEST_F cases below.
class ToolPbm : public Tool, public ::testing::WithParamInterface<PbmCase> {};

TEST_P(ToolPbm, DecodesToThePbmOfTheSourcePage) {
    const PbmCase& c = GetParam();
    const qmtest::Page page = qmtest::MakeTextPage(c.width, 50, 3);
    const std::string input = dir_.File("page.fax");
    const Bytes coded = qmtest::EncodeWithLibtiff(dir_, page, c.tiff, false);
    qmtest::WriteFile(input, coded);
    const std::string output = dir_.File("page.pbm");
    // No --height is passed, so the 50 rows in the expected header have to come from the coded
    // data itself.
    const RunResult r = Run(std::string("decode --coding ") + c.coding + " --width " + std::to_string(c.width) +
                            " " + Quote(input) + " " + Quote(output));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The decoded page file keeps an incomplete last byte (padded white), so
    // the PBM holds every row also when the pixel count is not a multiple of 8.
    const int rows = 50;
    const std::string header = "P4\n" + std::to_string(c.width) + " " + std::to_string(rows) + "\n";
    Bytes expected(header.begin(), header.end());
    const Bytes body = qmtest::PackRows(page);
    // Each PBM row starts on a byte of its own, unlike the rows of the decoded page, which follow
    // each other bit by bit. At width 203 a row takes 26 bytes and the body 1300, where the
    // continuous page takes 1269.
    expected.insert(expected.end(), body.begin(), body.begin() + rows * ((c.width + 7) / 8));
    EXPECT_TRUE(qmtest::ReadFile(output) == expected);
    EXPECT_EQ(qmtest::ReadFile(input), coded);  // INPUT unchanged
    EXPECT_TRUE(ToolTempIsEmpty());
}

const PbmCase kPbmCases[] = {
    {"MH", qmtest::TiffCoding::kMH, "mh", 1728},
    {"MR", qmtest::TiffCoding::kMRK4, "mr", 2048},
    {"MMR", qmtest::TiffCoding::kMMR, "mmr", 1728},
    {"MMROddWidth", qmtest::TiffCoding::kMMR, "mmr", 203},
};

INSTANTIATE_TEST_SUITE_P(Codings, ToolPbm, ::testing::ValuesIn(kPbmCases),
                         [](const auto& p) { return std::string(p.param.name); });

// 1001 x 1100 pixels are no whole number of bytes: the last pixels of the
// page were dropped with their byte, and the PBM lost its last row.
TEST_F(Tool, OddWidthPageKeepsEveryRow) {
    // 1001 x 1100 pixels are 137637 bytes and four pixels more. Those four belong to the last row,
    // so the row is complete only if the partly filled byte is kept.
    const qmtest::Page page = qmtest::MakeTextPage(1001, 1100, 9);
    const std::string input = dir_.File("odd.fax");
    qmtest::WriteFile(input, qmtest::EncodeWithLibtiff(dir_, page, qmtest::TiffCoding::kMMR, false));
    const std::string output = dir_.File("odd.pbm");
    const RunResult r = Run("decode --coding mmr --width 1001 " + Quote(input) + " " + Quote(output));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string header = "P4\n1001 1100\n";
    Bytes expected(header.begin(), header.end());
    const Bytes body = qmtest::PackRows(page);
    expected.insert(expected.end(), body.begin(), body.end());
    EXPECT_TRUE(qmtest::ReadFile(output) == expected);
}

// The output name selects the format: a .raw file holds the page without padding between rows. The
// 203 x 30 pixels give 762 bytes, while rows padded to whole bytes would give 780.
TEST_F(Tool, RawOutputIsTheDecodedPageFile) {
    const qmtest::Page page = qmtest::MakeHalftonePage(203, 30);
    const std::string input = dir_.File("page.fax");
    qmtest::WriteFile(input, qmtest::EncodeWithLibtiff(dir_, page, qmtest::TiffCoding::kMMR, false));
    const std::string output = dir_.File("page.raw");
    const RunResult r = Run("decode --coding mmr --width 203 " + Quote(input) + " " + Quote(output));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(qmtest::ReadFile(output), qmtest::PackContinuous(page));
}

TEST_F(Tool, BmpOutputIsTheLibrarysBmp) {
    const qmtest::Page page = qmtest::MakeTextPage(1728, 30, 7);
    const std::string input = dir_.File("page.fax");
    qmtest::WriteFile(input, qmtest::EncodeWithLibtiff(dir_, page, qmtest::TiffCoding::kMMR, false));
    const std::string output = dir_.File("page.bmp");
    // Also covers the form that joins an option and its value with an equals sign; the other runs
    // pass the value as a separate word.
    const RunResult r = Run("decode --coding mmr --width 1728 --resolution=300 " + Quote(input) + " " + Quote(output));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const Bytes bmp = qmtest::ReadFile(output);
    // 62 bytes of headers and palette, then 30 rows of 216 bytes, top row first,
    // each the decoded row as it is.
    ASSERT_EQ(bmp.size(), 62u + 216u * 30u);
    EXPECT_EQ(bmp[0], 'B');
    EXPECT_EQ(bmp[1], 'M');
    // The field is stored low byte first: 0x23 and 0x2E make 0x2E23, which is 11811. Only its two
    // low bytes are looked at.
    EXPECT_EQ(bmp[38] | bmp[39] << 8, 11811);  // 300 dpi in pixels per metre
    const Bytes rows = qmtest::PackRows(page);
    // A row of 1728 pixels is 216 bytes, already a multiple of the four bytes BMP rows are aligned
    // to, so the packed rows can be compared in one piece with no padding to skip.
    EXPECT_TRUE(std::equal(rows.begin(), rows.end(), bmp.begin() + 62));
    EXPECT_TRUE(ToolTempIsEmpty());
}

TEST_F(Tool, MissingPageEndIsAWarning) {
    const qmtest::Page page = qmtest::MakeTextPage(1728, 40, 5);
    Bytes coded = qmtest::EncodeWithLibtiff(dir_, page, qmtest::TiffCoding::kMH, false);
    // Half of the data is cut away, and with it the code that ends the page. The decode therefore
    // runs out of input, which the tool reports on stderr while still exiting with 0.
    coded.resize(coded.size() / 2);
    const std::string input = dir_.File("half.fax");
    qmtest::WriteFile(input, coded);
    const RunResult r = Run("decode --coding mh --width 1728 --height 40 " + Quote(input) + " " +
                            Quote(dir_.File("half.pbm")));
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.err.find("warning"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("end-of-page"), std::string::npos) << r.err;
    EXPECT_TRUE(ToolTempIsEmpty());
}

TEST_F(Tool, InvalidCodeIsAWarning) {
    const std::string input = dir_.File("bad.fax");
    // The first bit is a complete white line of 16 pixels (V0). Then come 13 zeros, more than the
    // 11 that begin an end-of-page code, so no T.6 code matches and the decode stops after one
    // good line.
    qmtest::WriteFile(input, qmtest::BitStream().Add("1" "00000000000001").ToBytes());
    const RunResult r = Run("decode --coding mmr --width 16 " + Quote(input) + " " + Quote(dir_.File("bad.raw")));
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.err.find("invalid code"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

// The exit code tells the kinds of failure apart: 2 for a command line the tool does not accept, 1
// for a file it cannot read or write. The message is a fragment looked for in stderr, not the
// whole line.
struct FailureCase {
    const char* name;
    std::string args;  // INPUT is "$IN" (an existing page), "$DIR" the test directory
    int exitCode;
    const char* message;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class ToolFailure : public Tool, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ToolFailure, ExitsWithOneClearLine) {
    const FailureCase& c = GetParam();
    const std::string input = dir_.File("in.fax");
    // A valid T.6 page: one V0 line, then the two end-of-line codes that end the page. With sound
    // input, the failure can come only from the arguments or the paths.
    qmtest::WriteFile(input, qmtest::BitStream().Add("1" "000000000001000000000001").ToBytes());
    std::string args = c.args;
    // The input path goes in as a quoted word. The directory below goes in bare because the rest
    // of a path follows it, so it must not contain spaces or other characters the shell treats
    // specially.
    for (std::size_t at; (at = args.find("$IN")) != std::string::npos;) args.replace(at, 3, Quote(input));
    for (std::size_t at; (at = args.find("$DIR")) != std::string::npos;) args.replace(at, 4, dir_.Path().string());
    const RunResult r = Run(args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // Counting the newlines of all of stderr makes a second message, or a usage text after the
    // first, fail the test.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(qmtest::ReadFile(input) == qmtest::BitStream().Add("1" "000000000001000000000001").ToBytes());
    EXPECT_TRUE(ToolTempIsEmpty());
}

// Each case spoils one thing and leaves the rest valid, so that the message can be tied to it.
// MissingValue puts --width last, since any word after it would be taken as its value.
// UnwritableOutput names a directory that is not created.
const FailureCase kFailureCases[] = {
    {"NoCommand", "", 2, "no command"},
    {"UnknownCommand", "frobnicate", 2, "unknown command"},
    {"NoCoding", "decode --width 16 $IN $DIR/o.raw", 2, "--coding is required"},
    {"BadCoding", "decode --coding g3 --width 16 $IN $DIR/o.raw", 2, "--coding must be"},
    {"NoWidth", "decode --coding mmr $IN $DIR/o.raw", 2, "--width is required"},
    {"ZeroWidth", "decode --coding mmr --width 0 $IN $DIR/o.raw", 2, "--width must be"},
    {"BadResolution", "decode --coding mmr --width 16 --resolution 4 $IN $DIR/o.raw", 2, "--resolution"},
    {"MissingValue", "decode --coding mmr $IN $DIR/o.raw --width", 2, "--width needs a value"},
    {"UnknownOption", "decode --coding mmr --width 16 --fast $IN $DIR/o.raw", 2, "unknown option"},
    {"NoOutput", "decode --coding mmr --width 16 $IN", 2, "expected INPUT and OUTPUT"},
    {"UnreadableInput", "decode --coding mmr --width 16 $DIR/missing.fax $DIR/o.raw", 1, "cannot read INPUT"},
    {"UnwritableOutput", "decode --coding mmr --width 16 $IN $DIR/no-dir/o.raw", 1, "cannot write OUTPUT"},
};

INSTANTIATE_TEST_SUITE_P(Args, ToolFailure, ::testing::ValuesIn(kFailureCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Help is a successful run: it needs neither --coding nor --width, exits with 0 and prints to
// stdout, where the failures above write to stderr.
TEST_F(Tool, HelpDescribesTheDecodeCommand) {
    const RunResult r = Run("decode --help");
    EXPECT_EQ(r.exitCode, 0);
    for (const char* word : {"--coding", "--width", "--height", "--resolution", ".pbm", ".bmp", "Exit status"})
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
    const RunResult top = Run("--help");
    EXPECT_EQ(top.exitCode, 0);
    EXPECT_NE(top.out.find("decode"), std::string::npos);
}

}  // namespace
