// The quelmorn tool run as a separate process against the emulated scanner:
// pages in, pages out, in every coding and format, and the faults a transfer
// can meet, each with its exit status and nothing left in the temporary
// directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <tiffio.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <thread>

#include "emulator/device.h"
#include "emulator/fax_coding.h"
#include "emulator/sample_document.h"
#include "host/devices.h"
#include "image_writers.h"
#include "tool_test_util.h"

namespace qmtest {
namespace {

using namespace std::chrono_literals;
using qmtool::PageImage;
namespace fs = std::filesystem;

// Runs the tool as a child process in a scratch directory and judges it from outside: exit status,
// standard output and error, and the files it leaves. ToolRun supplies the steps: Emulate writes
// the input pages as PBM files, Scan builds the argument list around them, Run starts the process
// with the environment from Env and waits for it, and the test then compares the outputs with the
// pages. Tests that must signal the process or change its environment build a ToolProcess
// themselves. The parameterized fixtures derive from ToolRun and so share its TearDown, which
// fails a test that leaves temporary files behind.
class ToolRun : public ::testing::Test {
protected:
    void SetUp() override {
        // Makes the folder above out_ but not out_ itself: the tool has to create that one, and
        // some tests check that it did not.
        for (const fs::path& d : {tmp_, trace_, out_.parent_path()}) fs::create_directories(d);
        // Replacing the permissions gives the folder exactly the owner's rights, whatever the
        // umask left on it.
        fs::permissions(trace_, fs::perms::owner_all, fs::perm_options::replace);
    }
    void TearDown() override { ExpectNoTemporaryFiles(); }

    std::map<std::string, std::string> Env(const std::string& timeScale = "") const {
        std::map<std::string, std::string> env = {{"TMPDIR", tmp_.string()}, {"QUELMORN_TRACE_DIR", trace_.string()}};
        // The variable is set just for a caller that gives a scale; the tests that sit out a
        // silent device use it to get through the tool's waiting time sooner.
        if (!timeScale.empty()) env["QUELMORN_TIME_SCALE"] = timeScale;
        return env;
    }
    RunResult Run(const std::vector<std::string>& args, const std::string& timeScale = "",
                  std::chrono::milliseconds deadline = 60s, std::size_t fileSizeLimit = 0) {
        ToolProcess process(args, Env(timeScale), dir_.Path(), fileSizeLimit);
        RunResult r = process.Finish(deadline);
        // An exit code of -1 stands for a process that did not end by itself within the deadline,
        // so a hang is reported here and not as a puzzling status in the test.
        EXPECT_NE(r.exitCode, -1) << "did not end within " << deadline.count() << " ms; stderr: " << r.err;
        return r;
    }
    // Writes the pages as PBM files; returns "--emulate" and their paths.
    std::vector<std::string> Emulate(const std::vector<PageImage>& pages) {
        std::vector<std::string> args = {"--emulate"};
        for (std::size_t i = 0; i < pages.size(); ++i) {
            // The counter runs on across calls, so a second Emulate in one test gets new names and
            // does not overwrite the pages of the first.
            const std::string path = dir_.File("in-" + std::to_string(++inputs_) + ".pbm");
            WriteBytes(path, PbmBytes(pages[i]));
            args.push_back(path);
        }
        return args;
    }
    std::vector<std::string> Scan(const std::vector<PageImage>& pages, const std::vector<std::string>& more) {
        std::vector<std::string> args = {"scan"};
        for (const std::string& a : Emulate(pages)) args.push_back(a);
        args.insert(args.end(), more.begin(), more.end());
        // The output folder goes last, as two arguments; the test of a killed run cuts exactly
        // these two off again.
        args.insert(args.end(), {"--out", out_.string()});
        return args;
    }
    std::string OutFile(const std::string& name) const { return (out_ / name).string(); }
    // Nothing in the temporary directory, and no temporary output (a hidden
    // name) beside the outputs.
    void ExpectNoTemporaryFiles() const {
        for (const auto& entry : fs::recursive_directory_iterator(tmp_)) {
            ADD_FAILURE() << "left behind: " << entry.path();
        }
        // A run that was refused may never have made the folder, and there is then nothing more to
        // look through.
        if (!fs::exists(out_)) return;
        // Starts one level above out_, so a hidden file beside the folder is found as well as one
        // inside it.
        for (const auto& entry : fs::recursive_directory_iterator(out_.parent_path())) {
            EXPECT_NE(entry.path().filename().string().front(), '.') << "left behind: " << entry.path();
        }
    }
    static std::vector<PageImage> Pages(int count, int width, int height, int resolution = 0, unsigned seed = 1) {
        std::vector<PageImage> pages;
        // Each page is 3 rows shorter than the one before and has its own seed, so swapped or
        // repeated pages cannot pass for each other: 10 pages from 60 rows end at 33. The height
        // must be greater than 3 * (count - 1).
        for (int i = 0; i < count; ++i) pages.push_back(RandomPage(width, height - 3 * i, resolution, seed + i));
        return pages;
    }

    // Must stay ahead of the paths below, whose initializers call dir_.Path(); members are
    // initialized in the order they are declared.
    ScratchDir dir_;
    fs::path tmp_ = dir_.Path() / "tmp";
    fs::path trace_ = dir_.Path() / "trace";
    fs::path out_ = dir_.Path() / "out" / "pages";
    int inputs_ = 0;
};

class CodingRun : public ToolRun, public ::testing::WithParamInterface<const char*> {};

TEST_P(CodingRun, PbmPagesComeBackBitForBit) {
    const std::vector<PageImage> pages = {RandomPage(1728, 90, 0, 11), RandomPage(1728, 61, 0, 12)};
    const RunResult r = Run(Scan(pages, {"--coding", GetParam(), "--format", "pbm"}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Standard error must stay empty: a warning about a sound transfer is a failure too.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Lines(r.out), (std::vector<std::string>{OutFile("page-001.pbm"), OutFile("page-002.pbm")}));
    for (std::size_t i = 0; i < pages.size(); ++i) {
        // Comparing inside EXPECT_TRUE makes a mismatch print the page index and not two long byte
        // vectors. The whole file is compared, header included.
        EXPECT_TRUE(ReadBytes(OutFile("page-00" + std::to_string(i + 1) + ".pbm")) == PbmBytes(pages[i])) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Codings, CodingRun, ::testing::Values("mh", "mr", "mmr"),
                         [](const auto& p) { return std::string(p.param); });

TEST_F(ToolRun, PngShowsEachPageCroppedToItsWidth) {
    // 1000 pixels: the library's BMP rows are 1024 pixels wide.
    const std::vector<PageImage> pages = Pages(2, 1000, 70, 1, 21);
    // Resolution 1 in the input pages goes with 300 dpi on the command line; the tests below pair
    // 2 with 400 and 3 with 600 in the same way.
    const RunResult r = Run(Scan(pages, {"--resolution", "300", "--box", "1"}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(Lines(r.out).size(), 2u) << r.out;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        SCOPED_TRACE(i);
        const Grey grey = ReadPng(OutFile("page-00" + std::to_string(i + 1) + ".png"));
        EXPECT_EQ(grey.dpi, 300);
        // Rows of 1000 pixels padded to 1024 carry 24 extra columns, which must not reach the PNG.
        ExpectSamePixels(grey, pages[i]);
    }
}

TEST_F(ToolRun, TiffIsOneFileOfT6Pages) {
    const std::vector<PageImage> pages = Pages(3, 1728, 50, 2, 31);
    const RunResult r = Run(Scan(pages, {"--coding", "mr", "--resolution", "400", "--format", "tiff"}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Lines(r.out), std::vector<std::string>{OutFile("pages.tiff")});
    const std::vector<Grey> read = ReadTiff(OutFile("pages.tiff"));
    ASSERT_EQ(read.size(), pages.size());
    for (std::size_t i = 0; i < pages.size(); ++i) {
        SCOPED_TRACE(i);
        // The device sends MR here, yet the file must hold T.6, so the coding of the output does
        // not follow that of the transfer.
        EXPECT_EQ(read[i].compression, COMPRESSION_CCITTFAX4);
        EXPECT_EQ(read[i].dpi, 400);
        // Page numbers in the TIFF count from 0, unlike the names of single page files, which
        // count from 1.
        EXPECT_EQ(read[i].pageNumber, static_cast<int>(i));
        EXPECT_EQ(read[i].pageTotal, 3);
        ExpectSamePixels(read[i], pages[i]);
    }
}

TEST_F(ToolRun, TenPagesArriveCompleteAndInOrder) {
    const std::vector<PageImage> pages = Pages(10, 1728, 60, 0, 41);
    const RunResult r = Run(Scan(pages, {"--format", "pbm"}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> expected;
    for (int i = 1; i <= 10; ++i) {
        char name[32];
        // The name is padded to three digits, so the tenth page is page-010; the fixed "page-00"
        // prefix used elsewhere works up to page 9.
        std::snprintf(name, sizeof name, "page-%03d.pbm", i);
        expected.push_back(OutFile(name));
    }
    // The list is checked in order, so pages that arrive complete but are announced out of turn
    // fail as well.
    ASSERT_EQ(Lines(r.out), expected);
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(ReadBytes(expected[i]) == PbmBytes(pages[i])) << "page " << i + 1;
}

// A feeder scan has no file information to give the width: each page's own
// record gives it, so pages of odd widths come out as wide as on paper.
TEST_F(ToolRun, FeederPagesKeepTheirOwnWidths) {
    // Two of the widths do not fill their last byte: 1001 pixels take 126 bytes with 7 bits over,
    // and 67 take 9 bytes with 5 over. The 1728 in the middle shows that a width is not carried on
    // to the next page.
    const std::vector<PageImage> pages = {RandomPage(1001, 50, 0, 71), RandomPage(1728, 40, 0, 72),
                                          RandomPage(67, 30, 0, 73)};
    const RunResult r = Run(Scan(pages, {"--format", "pbm"}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // No message may speak of the width, so a tool that guessed it and warned about it would fail
    // even with the right pixels.
    EXPECT_EQ(r.err.find("width"), std::string::npos) << r.err;
    for (int i = 0; i < 3; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "page-%03d.pbm", i + 1);
        EXPECT_TRUE(ReadBytes(OutFile(name)) == PbmBytes(pages[static_cast<std::size_t>(i)])) << name;
    }
}

TEST_F(ToolRun, BmpIsTheLibrarysFileAsDelivered) {
    const PageImage page = RandomPage(1000, 40, 3, 51);
    // Options are given here in their --name=value form; most other tests pass the value as an
    // argument of its own.
    const RunResult r = Run(Scan({page}, {"--format=bmp", "--resolution=600"}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto bmp = ReadBytes(OutFile("page-001.bmp"));
    const std::size_t stride = 128;  // 1024 pixels
    // The 62 bytes are the 14-byte file header, the 40-byte info header and two 4-byte palette
    // entries. With 40 rows of 128 bytes the file has 5182.
    ASSERT_EQ(bmp.size(), 62 + stride * 40);
    EXPECT_EQ(bmp[0], 'B');
    // BMP header fields are little-endian and the width starts at byte 18, so 1024 is stored as 00
    // 04; two of its four bytes are enough here.
    EXPECT_EQ(bmp[18] | bmp[19] << 8, 1024);  // the padded width
    EXPECT_EQ(bmp[22], 40);                   // positive height: rows top first in the file
    // The horizontal resolution is kept in pixels per metre: 600 / 0.0254 is 23622 when rounded.
    EXPECT_EQ(bmp[38] | bmp[39] << 8, 23622 & 0xFFFF);
    for (int y = 0; y < 40; ++y) {
        // A page row has 125 bytes and a file row 128; the three bytes of padding are not
        // compared.
        ASSERT_TRUE(std::equal(page.bits.begin() + y * 125, page.bits.begin() + (y + 1) * 125,
                               bmp.begin() + 62 + static_cast<std::ptrdiff_t>(stride) * y))
            << "row " << y;
    }
}

TEST_F(ToolRun, TiffPageInputIsTakenToo) {
    const PageImage page = RandomPage(640, 33, 0, 61);
    const std::string path = dir_.File("in.tif");
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tiff, nullptr);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, 640);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, 33);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    // With this photometric a 1 bit is black, as in the page's own bits, so they can be written
    // without inverting them.
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 33);
    // libtiff takes the strip through a non-const pointer, so it is given a copy and the page
    // stays fit for the comparison below.
    std::vector<std::uint8_t> bits = page.bits;
    ASSERT_EQ(TIFFWriteEncodedStrip(tiff, 0, bits.data(), static_cast<tmsize_t>(bits.size())),
              static_cast<tmsize_t>(bits.size()));
    // Closing writes the TIFF's directory; before that the tool would find no readable page.
    TIFFClose(tiff);
    const RunResult r = Run({"scan", "--emulate", path, "--format", "pbm", "--out", out_.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(ReadBytes(OutFile("page-001.pbm")) == PbmBytes(page));
}

TEST_F(ToolRun, SampleDocumentFromTheEmulatedFeeder) {
    // With --emulate and no page files, the emulated scanner holds its own sample document of
    // three pages.
    const RunResult r = Run({"scan", "--emulate", "--out", out_.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(Lines(r.out).size(), 3u) << r.out;
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        // The expected pages are made afresh by the emulator's own generator, numbered from 1, and
        // copied into the type that the pixel check takes.
        const qm::emulator::Bitmap sheet = qm::emulator::MakeSamplePage(n);
        PageImage page;
        page.width = sheet.Width();
        page.height = sheet.Height();
        page.bits = sheet.Bits();
        ExpectSamePixels(ReadPng(OutFile("page-00" + std::to_string(n) + ".png")), page);
    }
}

TEST_F(ToolRun, PageWhoseLinesDoNotStartOnAByteKeepsEveryLine) {
    // The library lays such a page out as one bit stream cut into BMP rows,
    // its last row only begun; the tool puts the lines back together.
    const PageImage page = RandomPage(203, 50, 0, 71);
    const RunResult r = Run(Scan({page}, {"--format", "pbm", "--file", "1"}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The last BMP row is only begun, which must not be taken for lines that failed to arrive.
    EXPECT_EQ(r.err.find("did not arrive"), std::string::npos) << r.err;
    EXPECT_TRUE(ReadBytes(OutFile("page-001.pbm")) == PbmBytes(page));
}

TEST_F(ToolRun, PreviewTakesOnePage) {
    const std::vector<PageImage> pages = Pages(3, 1728, 40, 0, 81);
    std::vector<std::string> args = {"preview"};
    for (const std::string& a : Emulate(pages)) args.push_back(a);
    args.insert(args.end(), {"--page", "2", "--coding", "mh", "--format", "pbm", "--out", out_.string()});
    const RunResult r = Run(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The file carries the number of the page asked for, not a count of the pages written.
    EXPECT_EQ(Lines(r.out), std::vector<std::string>{OutFile("page-002.pbm")});
    EXPECT_TRUE(ReadBytes(OutFile("page-002.pbm")) == PbmBytes(pages[1]));
}

TEST_F(ToolRun, PreviewOfAMissingPageIsRefused) {
    std::vector<std::string> args = {"preview"};
    for (const std::string& a : Emulate(Pages(1, 64, 10))) args.push_back(a);
    args.insert(args.end(), {"--page", "4", "--out", out_.string()});
    const RunResult r = Run(args);
    // Status 10 stands for a request that names something the device does not have: a page here,
    // and a file, a box or a stopped scan in other tests.
    EXPECT_EQ(r.exitCode, 10);
    EXPECT_NE(r.err.find("no such page"), std::string::npos) << r.err;
}

TEST_F(ToolRun, ListShowsBoxesFilesAndPageCounts) {
    RunResult r = Run({"list", "--emulate"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("OFFICE"), std::string::npos) << r.out;
    // The columns are matched with their exact spacing, so a change to the layout of the list has
    // to be made here too.
    EXPECT_NE(r.out.find("file 1         3 page(s)  MMR   200 dpi   1728 x 2200"), std::string::npos) << r.out;

    std::vector<std::string> args = {"list"};
    for (const std::string& a : Emulate(Pages(2, 320, 20, 1))) args.push_back(a);
    args.insert(args.end(), {"--resolution", "300"});
    r = Run(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("2 page(s)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("300 dpi"), std::string::npos) << r.out;
}

TEST_F(ToolRun, DeleteSaysWhatTheDeviceDid) {
    RunResult r = Run({"delete", "--emulate", "--box", "1", "--file", "1"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Compared whole, so any further text on standard output fails the test.
    EXPECT_EQ(r.out, "deleted box 1, file 1\n");
    r = Run({"delete", "--emulate", "--box=1", "--file=9"});
    EXPECT_EQ(r.exitCode, 10);
    EXPECT_NE(r.err.find("no such file"), std::string::npos) << r.err;
    r = Run({"delete", "--emulate", "--box", "1"});
    // A delete without --file is refused as a usage error, status 2, like an unknown option; it
    // does not fall back to a default file.
    EXPECT_EQ(r.exitCode, 2);
}

TEST_F(ToolRun, ScanOfAMissingBoxIsRefused) {
    const RunResult r = Run({"scan", "--emulate", "--box", "7", "--out", out_.string()});
    EXPECT_EQ(r.exitCode, 10);
    EXPECT_NE(r.err.find("no such box"), std::string::npos) << r.err;
    // Standard output carries the names of written files, so a refused scan has to leave it empty.
    EXPECT_EQ(r.out, "");
}

TEST_F(ToolRun, UnreadablePageInputIsAFileError) {
    // The page readers take PBM and TIFF input in these tests; a file that begins with P7 is
    // neither.
    WriteBytes(dir_.File("bad.pbm"), {'P', '7', '\n'});
    const RunResult r = Run({"scan", "--emulate", dir_.File("bad.pbm"), "--out", out_.string()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("bad.pbm"), std::string::npos) << r.err;
}

TEST_F(ToolRun, EverySubcommandHasHelpAndRefusesBadArguments) {
    for (const char* command : {"scan", "preview", "list", "delete", "decode"}) {
        SCOPED_TRACE(command);
        RunResult r = Run({command, "--help"});
        EXPECT_EQ(r.exitCode, 0);
        // Finding the text at position 0 means that the help begins with it.
        EXPECT_EQ(r.out.rfind(std::string("usage: quelmorn ") + command, 0), 0u) << r.out;
        // The decode command reads a file and no device, so the options and statuses of the
        // emulated scanner are not looked for in its help.
        if (std::string(command) != "decode") {
            EXPECT_NE(r.out.find("Exit status"), std::string::npos);
            EXPECT_NE(r.out.find("--emulate-fault"), std::string::npos);
            // 143 is 128 + 15, the status after SIGTERM.
            EXPECT_NE(r.out.find("143"), std::string::npos);
        }
        if (std::string(command) == "scan" || std::string(command) == "preview") {
            for (const char* option : {"--batch", "-o FILE", "--overwrite", "pdf", "--resolution DPI", "12 "}) {
                EXPECT_NE(r.out.find(option), std::string::npos) << option;
            }
        }
        r = Run({command, "--bogus"});
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_NE(r.err.find("--bogus"), std::string::npos) << r.err;
    }
}

TEST_F(ToolRun, DeviceFileThatDoesNotOpen) {
    const RunResult r = Run({"scan", "--device=" + dir_.File("no-such-lp0"), "--out", out_.string()});
    // Status 3 means that the device could not be opened; the next test has one that opens but
    // stays silent, which is 4.
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_NE(r.err.find("no-such-lp0"), std::string::npos) << r.err;
}

TEST_F(ToolRun, DeviceFileThatIsNoPrinterPort) {
    // /dev/null opens but answers no device-ID request.
    const RunResult r = Run({"list", "--device", "/dev/null"});
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_NE(r.err.find("does not answer"), std::string::npos) << r.err;
}

// One way a transfer can go wrong and what must come of it. The fault string goes to
// --emulate-fault as it is, errorPart must appear somewhere in standard error, and pagesWritten
// counts the files announced on standard output.
struct FaultCase {
    const char* name;
    const char* faults;
    const char* timeScale;
    int exitCode;
    const char* errorPart;
    int pagesWritten;
    int lostPage = 0;  // a page in their midst that is not written (0: none)
};
// googletest finds this by the type of its argument; without it, a failure would show the raw
// bytes of the struct and not the name of the case.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class FaultRun : public ToolRun, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultRun, EndsWithItsStatus) {
    const FaultCase& c = GetParam();
    const std::vector<PageImage> pages = Pages(3, 1728, 120, 0, 91);
    // The deadline is 30 s, while one case waits out 20 s of silence on the tool's clock; the time
    // scale of the case shortens that wait.
    const RunResult r = Run(Scan(pages, {"--format", "pbm", "--emulate-fault", c.faults, "--box", "1"}), c.timeScale, 30s);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_NE(r.err.find(c.errorPart), std::string::npos) << r.err;
    EXPECT_EQ(Lines(r.out).size(), static_cast<std::size_t>(c.pagesWritten)) << r.out;
    // Counts files and page numbers apart, since a lost page leaves a gap. With 2 files written
    // and page 2 lost, the first round checks page 1; the second finds page 2 absent, steps on,
    // and checks page 3.
    for (int written = 0, i = 0; written < c.pagesWritten; ++written, ++i) {
        if (i + 1 == c.lostPage) {
            EXPECT_FALSE(std::filesystem::exists(OutFile("page-00" + std::to_string(i + 1) + ".pbm")));
            ++i;
        }
        const auto got = ReadBytes(OutFile("page-00" + std::to_string(i + 1) + ".pbm"));
        // A page that lost data is written as it arrived: only its size is sure.
        if (std::string(c.name) == "DroppedPacket" && i == 0) {
            EXPECT_EQ(got.size(), PbmBytes(pages[0]).size());
        } else {
            EXPECT_TRUE(got == PbmBytes(pages[static_cast<std::size_t>(i)])) << "page " << i + 1;
        }
    }
}

// In drop=1:2 and stall=2:2 the first number is the page and the second the packet: the loss of
// packet 2 of page 1 is noticed when packet 3 comes. Lost data only draws a message and ends with
// 0, because the page is still written; a page that cannot be decoded ends with 11. When the last
// page is the lost one, no later page follows the gap, so lostPage stays 0 and the file count
// shows the loss.
const FaultCase kFaultCases[] = {
    {"DroppedPacket", "packet=200,drop=1:2", "", 0, "page 1: image data lost before packet 3", 3},
    {"Stall", "packet=200,stall=2:2", "10", 9, "no data from the device for 20 s during page 2", 1},
    {"NeverAnswers", "never-answer", "10", 6, "did not reply", 0},
    {"FailedWrite", "fail-writes", "", 7, "not ready or the write to it failed", 0},
    {"BusyPrinter", "busy-printer", "", 8, "LPT1: is busy", 0},
    {"NoDevice", "fail-open", "", 3, "cannot be opened", 0},
    {"NoDeviceId", "fail-device-id", "", 4, "does not answer", 0},
    {"NoisyLine", "garbage,split=7:100:4000,max-read=3000", "", 0, "", 3},
    // Reads of equal bytes: idle fill between and inside records, and 64-byte
    // reads whose white runs look like fill.
    {"IdleFillAndShortReads", "idle-fill,max-read=64", "", 0, "", 3},
    // A page that cannot be decoded is reported and keeps its number; a page
    // sent without its information at the very end, then silence, still ends.
    {"PageWithoutInformation", "no-page-info=2", "", 11, "page 2 arrived but could not be decoded", 2, 2},
    {"UnknownCoding", "unknown-coding=2", "", 11, "page 2 arrived but could not be decoded", 2, 2},
    {"LastPageWithoutInformation", "no-page-info=3", "", 11, "page 3 arrived but could not be decoded", 2},
    {"ResentLastPacket", "packet=200,resend=1", "", 0, "", 3},
};
INSTANTIATE_TEST_SUITE_P(Faults, FaultRun, ::testing::ValuesIn(kFaultCases),
                         [](const auto& p) { return std::string(p.param.name); });

// A page announcing 65535 x 65535 pixels (512 MiB) whose coding holds only
// kBombLines white lines: each output keeps the lines decoded, says so, and
// the pages around it are whole.
class BombRun : public ToolRun, public ::testing::WithParamInterface<const char*> {};

TEST_P(BombRun, WritesOnlyTheLinesDecoded) {
    const std::string format = GetParam();
    const std::vector<PageImage> pages = Pages(3, 1728, 120, 0, 97);
    const RunResult r = Run(Scan(pages, {"--format", format, "--emulate-fault", "bomb=2", "--box", "1"}), "", 60s);
    // A page shorter than announced is a warning and not an error, so the status stays 0.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("warning: page 2: the device announced 65535 lines; the page ends after the " +
                         std::to_string(qm::emulator::kBombLines) + " decoded"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(Lines(r.out).size(), 3u) << r.out;
    // One constant serves both formats: 65535 pixels rounded up to whole bytes are 8192 bytes, and
    // rounded up to 32 bits they are 8192 as well.
    constexpr std::uint64_t kRowBytes = 65536 / 8;  // 65535 pixels, and so the BMP's 32-bit rows too
    const std::uint64_t rows = kRowBytes * qm::emulator::kBombLines;
    const fs::path bomb = OutFile("page-002." + format);
    const std::vector<std::uint8_t> got = ReadBytes(bomb);
    if (format == "pbm") {
        // The height in the header must be the number of lines decoded; the announced 65535 would
        // promise rows that the file does not hold.
        const std::string header = "P4\n65535 " + std::to_string(qm::emulator::kBombLines) + "\n";
        ASSERT_EQ(got.size(), header.size() + rows);
        EXPECT_EQ(std::string(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(header.size())), header);
        // In a PBM a 0 bit is white, so the lines that were decoded must be all zero bytes.
        EXPECT_TRUE(std::all_of(got.begin() + static_cast<std::ptrdiff_t>(header.size()), got.end(),
                                [](std::uint8_t b) { return b == 0; }));
        for (int i : {0, 2}) EXPECT_TRUE(ReadBytes(OutFile("page-00" + std::to_string(i + 1) + ".pbm")) ==
                                         PbmBytes(pages[static_cast<std::size_t>(i)])) << "page " << i + 1;
    } else {
        // The header's height and sizes are the lines the file holds.
        ASSERT_EQ(got.size(), 62 + rows);
        // Puts a 32-bit little-endian header field together from its four bytes.
        const auto word = [&](std::size_t at) {
            return static_cast<std::uint32_t>(got[at] | got[at + 1] << 8 | got[at + 2] << 16 | got[at + 3] << 24);
        };
        // The fields are the file size at 2, the height at 22 and the size of the pixel data at
        // 34; all three have to agree with the lines decoded.
        EXPECT_EQ(word(2), 62 + rows);
        EXPECT_EQ(word(22), static_cast<std::uint32_t>(qm::emulator::kBombLines));
        EXPECT_EQ(word(34), rows);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, BombRun, ::testing::Values("pbm", "bmp"));

struct SignalCase {
    const char* name;
    int signal;
    const char* format;  // pbm: one file per page; tiff, pdf: one file
};
void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class SignalRun : public ToolRun, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(SignalRun, CancelsAndEndsWithinTwoSecondsLeavingNothingUnfinished) {
    // Page 2 stops after its second packet; the signal comes while the tool
    // waits for the rest (the 20 s watchdog is far off).
    const SignalCase& c = GetParam();
    // Decides what may survive the signal: finished single-page files are kept, while a file meant
    // for all pages is incomplete and has to go.
    const bool multi = std::string(c.format) != "pbm";
    const std::vector<PageImage> pages = Pages(3, 1728, 120, 0, 101);
    std::vector<std::string> args = Scan(pages, {"--format", c.format, "--emulate-fault", "packet=200,stall=2:2"});
    ToolProcess process(args, Env(), dir_.Path());
    if (!multi) {
        // The tool prints the name of a page once it is written, so this is the sign that page 1
        // is done.
        ASSERT_TRUE(process.WaitForOutput("page-001.pbm", 15s));
    } else {
        // A file for all pages is not announced before it is complete, so there is no output to
        // wait for and a fixed pause takes its place.
        std::this_thread::sleep_for(3s);  // page 1 is in the unfinished file by now
    }
    // Page 1's output can appear before page 2's first packet has been read:
    // wait for page 2's page file (its packets stall after the second one).
    bool midPage = false;
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         !midPage && std::chrono::steady_clock::now() < until;) {
        for (const auto& entry : fs::recursive_directory_iterator(tmp_)) {
            // The page being received lies in the temporary directory under a name that begins
            // with IMD.
            midPage |= entry.path().filename().string().rfind("IMD", 0) == 0;
        }
        if (!midPage) std::this_thread::sleep_for(20ms);
    }
    // Without this check the signal could arrive between two pages, and the test would no longer
    // cover a cancelled page.
    ASSERT_TRUE(midPage) << "page 2's page file is open";
    // Taken before the signal is sent, so the measured time includes the whole of the tool's
    // reaction.
    const auto sent = std::chrono::steady_clock::now();
    process.Signal(c.signal);
    const RunResult r = process.Finish(15s);
    const auto took = std::chrono::steady_clock::now() - sent;
    // The usual shell convention: SIGINT gives 130, SIGTERM 143 and SIGHUP 129.
    EXPECT_EQ(r.exitCode, 128 + c.signal) << r.err;
    EXPECT_LT(took, 2s);
    if (!multi) {
        // Page 1 was finished before the signal and must be complete; page 2 must not appear under
        // its final name at all.
        EXPECT_TRUE(ReadBytes(OutFile("page-001.pbm")) == PbmBytes(pages[0]));
        EXPECT_FALSE(fs::exists(OutFile("page-002.pbm")));
        EXPECT_NE(r.err.find("(1 page(s) kept)"), std::string::npos) << r.err;
    } else {
        // The hidden temporary of the unfinished file is not checked here: TearDown looks for
        // hidden names in the output folder.
        EXPECT_FALSE(fs::exists(OutFile(std::string("pages.") + c.format)));
        EXPECT_EQ(r.err.find("kept"), std::string::npos) << r.err;  // the unfinished file is not
    }
}

const SignalCase kSignalCases[] = {
    {"IntWithPages", SIGINT, "pbm"},
    {"TermWithPages", SIGTERM, "pbm"},
    {"HupWithPages", SIGHUP, "pbm"},
    {"IntWithTiff", SIGINT, "tiff"},
    {"TermWithPdf", SIGTERM, "pdf"},
};
INSTANTIATE_TEST_SUITE_P(Signals, SignalRun, ::testing::ValuesIn(kSignalCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(ToolRun, TracesTheDevicesBytesOnlyWhenAskedFor) {
    // The trace holds every byte the device sent, the scanned pages too.
    const std::vector<PageImage> pages = Pages(2, 640, 40, 0, 93);
    const fs::path runtime = dir_.Path() / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    std::map<std::string, std::string> env = Env();
    env["QUELMORN_TRACE_DIR"] = "";
    env["QUELMORN_DEBUG"] = "";
    // An empty folder open to its owner alone stands in for the user's runtime directory, so a
    // trace written there without being asked for shows up as an entry.
    env["XDG_RUNTIME_DIR"] = runtime.string();
    ToolProcess unasked(Scan(pages, {"--format", "pbm", "--quiet"}), env, dir_.Path());
    const RunResult r = unasked.Finish(60s);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(fs::is_empty(runtime));

    const fs::path asked = dir_.Path() / "asked";
    // The first run has left pages under the same names, so the second needs --overwrite to get as
    // far as scanning.
    ToolProcess traced(Scan(pages, {"--format", "pbm", "--quiet", "--overwrite", "--trace", asked.string()}), env,
                       dir_.Path());
    const RunResult t = traced.Finish(60s);
    ASSERT_EQ(t.exitCode, 0) << t.err;
    // The test never makes the folder given to --trace, so finding files in it also shows that the
    // tool created it.
    EXPECT_GT(fs::file_size(asked / "Data.tmp"), 0u);
    EXPECT_GT(fs::file_size(asked / "twsrc1.log"), 0u);
    // With --trace the files must go to the named folder instead of the runtime directory, not to
    // both.
    EXPECT_TRUE(fs::is_empty(runtime));
}

TEST_F(ToolRun, ALongTemporaryDirectoryStillHoldsThePagesOrIsNamed) {
    // The library's files have 260 characters for their whole path.
    const std::vector<PageImage> pages = Pages(2, 640, 40, 0, 95);
    // Makes a folder whose path has exactly the given length: parts of 10 characters while they
    // fit, then one part for the rest. From 50 characters to 215, 16 parts reach 210, and a slash
    // with four letters fills the last 5. The scratch path has to be shorter than the length asked
    // for.
    const auto deepFolder = [&](std::size_t length) {
        std::string path = (dir_.Path() / "t").string();
        while (path.size() + 10 <= length) path += "/ddddddddd";
        path += "/" + std::string(length - path.size() - 1, 'e');
        fs::create_directories(path);
        return path;
    };
    std::map<std::string, std::string> env = Env();
    // Leaves 45 of the 260 characters for what the tool and the library add below it, which is
    // enough.
    env["TMPDIR"] = deepFolder(215);
    ToolProcess fits(Scan(pages, {"--format", "pbm", "--quiet"}), env, dir_.Path());
    const RunResult r = fits.Finish(60s);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Lines(r.out).size(), 2u);

    // Now 15 characters are left, too few for a subfolder and a file name.
    env["TMPDIR"] = deepFolder(245);
    // Existing names are refused with status 1 as well, so without --overwrite the pages of the
    // first run could bring about the expected status for the wrong reason.
    ToolProcess tooLong(Scan(pages, {"--format", "pbm", "--quiet", "--overwrite"}), env, dir_.Path());
    const RunResult t = tooLong.Finish(60s);
    EXPECT_EQ(t.exitCode, 1) << t.err;
    EXPECT_NE(t.err.find("Cannot create a file in " + env["TMPDIR"] + "/"), std::string::npos) << t.err;
    EXPECT_NE(t.err.find("set TMPDIR to a shorter directory"), std::string::npos) << t.err;
}

TEST_F(ToolRun, LineNoiseBeforeEveryReplyHidesNone) {
    // Each reply comes behind noise that looks like the start of a 64 KB record.
    const RunResult clean = Run({"list", "--emulate"}, "10");
    ASSERT_EQ(clean.exitCode, 0) << clean.err;
    const RunResult noisy = Run({"list", "--emulate", "--emulate-fault", "noise"}, "10");
    EXPECT_EQ(noisy.exitCode, 0) << noisy.err;
    EXPECT_EQ(noisy.out, clean.out);
}

TEST_F(ToolRun, WhatAKilledRunLeftIsSweptByTheNext) {
    // Killed mid-page while writing one PDF: its folder (with the page file)
    // and its hidden unfinished PDF stay behind; the next run removes both.
    const std::vector<PageImage> pages = Pages(3, 1728, 120, 0, 111);
    const std::string pdf = OutFile("doc.pdf");
    // Made beforehand because leftovers walks through it, and the directory iterator throws when
    // the folder does not exist.
    fs::create_directories(out_);
    std::vector<std::string> args = Scan(pages, {"--emulate-fault", "packet=200,stall=2:2"});
    // Takes the closing --out and its folder off again, since this run names one file with -o.
    args.resize(args.size() - 2);  // without --out
    args.insert(args.end(), {"-o", pdf});
    ToolProcess killed(args, Env(), dir_.Path());
    // Collects the two kinds of remains, page files beginning with IMD and unfinished outputs with
    // .part in their names, from both folders. They are sorted so that the lists print and compare
    // in a fixed order.
    const auto leftovers = [&] {
        std::vector<std::string> names;
        for (const fs::path& dir : {tmp_, out_}) {
            for (const auto& entry : fs::recursive_directory_iterator(dir)) {
                const std::string name = entry.path().filename().string();
                if (name.rfind("IMD", 0) == 0 || name.find(".part") != std::string::npos) names.push_back(name);
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    bool midPage = false;
    for (const auto until = std::chrono::steady_clock::now() + 15s; !midPage && std::chrono::steady_clock::now() < until;) {
        const std::vector<std::string> names = leftovers();
        // Both have to exist at the same moment; a kill before that would leave less for the next
        // run to sweep.
        midPage = names.size() == 2;  // the page file and the hidden PDF
        if (!midPage) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(midPage) << testing::PrintToString(leftovers());
    // SIGKILL cannot be caught, so the tool gets no chance to clean up after itself.
    killed.Signal(SIGKILL);
    // Until it is waited for, a killed process lives on as a zombie and its process number still
    // exists.
    killed.Finish(10s);  // reaped
    ASSERT_EQ(leftovers().size(), 2u);

    // Writes another file in the same folder, so the sweep has to recognise remains that do not
    // belong to its own output name.
    const RunResult next = Run({"scan", "--emulate", "--format", "pdf", "--quiet", "-o", OutFile("other.pdf")});
    EXPECT_EQ(next.exitCode, 0) << next.err;
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    // The path is fetched just when the check fails, and the folder then has at least one entry to
    // name.
    EXPECT_TRUE(fs::is_empty(tmp_)) << fs::begin(fs::directory_iterator(tmp_))->path();
}

TEST_F(ToolRun, ASecondSignalEndsAtOnce) {
    // The device never answers: the command waits about 10 s for its reply.
    ToolProcess process({"list", "--emulate", "--emulate-fault", "never-answer"}, Env(), dir_.Path());
    // Gives the tool time to start and to be waiting for the reply before the first signal comes.
    // No time scale is set, so that wait is real.
    std::this_thread::sleep_for(800ms);
    process.Signal(SIGINT);
    std::this_thread::sleep_for(100ms);
    const auto sent = std::chrono::steady_clock::now();
    process.Signal(SIGINT);
    const RunResult r = process.Finish(15s);
    EXPECT_EQ(r.exitCode, 130) << r.err;
    // About 9 s of the reply's waiting time are still to come at this point, so an end within half
    // a second can only be due to the second signal.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 500ms);
    EXPECT_NE(r.err.find("interrupted"), std::string::npos) << r.err;
}

TEST_F(ToolRun, NoDeviceNamedWritesNothingAndExits3) {
    for (const bool emptyVariable : {false, true}) {
        SCOPED_TRACE(emptyVariable);
        // The four commands that need a device, each with otherwise valid arguments, so that the
        // missing device is the one thing to complain about.
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"scan", "--out", out_.string()}, {"preview", "--out", out_.string()},
              {"list"}, {"delete", "--box", "1", "--file", "1"}}) {
            std::map<std::string, std::string> env = Env();
            if (emptyVariable) env["QUELMORN_DEVICE"] = "";
            ToolProcess process(args, env, dir_.Path());
            const RunResult r = process.Finish(30s);
            EXPECT_EQ(r.exitCode, 3) << args[0] << ": " << r.err;
            // One line has to hold the whole message, and it must name both ways to give the tool
            // a device.
            EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
            EXPECT_NE(r.err.find("--emulate"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("--device"), std::string::npos) << r.err;
            EXPECT_EQ(r.out, "");
            // The device has to be settled before the output folder is made: scan and preview both
            // name out_ here, and SetUp has not created it.
            EXPECT_FALSE(fs::exists(out_));
        }
    }
}

TEST_F(ToolRun, FeederScanIsTheDefault) {
    const std::vector<PageImage> pages = Pages(3, 1728, 80, 0, 111);
    // Neither --box nor --file is given, and that alone selects the feeder.
    const RunResult r = Run(Scan(pages, {"--format", "pbm"}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(Lines(r.out).size(), 3u) << r.out;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        EXPECT_TRUE(ReadBytes(OutFile("page-00" + std::to_string(i + 1) + ".pbm")) == PbmBytes(pages[i])) << i;
    }
}

TEST_F(ToolRun, EmptyFeederHasItsOwnStatusAndWritesNothing) {
    const RunResult r = Run(Scan(Pages(2, 320, 20), {"--emulate-fault", "empty-feeder"}));
    EXPECT_EQ(r.exitCode, 12) << r.err;
    EXPECT_NE(r.err.find("feeder is empty"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    // The tool may have made the folder before it learned that the feeder is empty, so an empty
    // folder passes too.
    EXPECT_TRUE(!fs::exists(out_) || fs::is_empty(out_));
}

TEST_F(ToolRun, JamKeepsThePagesBeforeItAndResumeNumbersOn) {
    const std::vector<PageImage> pages = Pages(4, 1728, 70, 0, 121);
    std::vector<std::string> args = Scan(pages, {"--format", "pbm", "--emulate-fault", "jam=3"});
    RunResult r = Run(args);
    EXPECT_EQ(r.exitCode, 13) << r.err;
    // Sheets 1 and 2 are through when sheet 3 jams, so the two pages are kept and the message has
    // to point to --resume for the rest.
    EXPECT_NE(r.err.find("paper jam at sheet 3"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--resume"), std::string::npos) << r.err;
    EXPECT_EQ(Lines(r.out), (std::vector<std::string>{OutFile("page-001.pbm"), OutFile("page-002.pbm")}));
    // The next run finds the scanner still holding the jammed scan.
    args = Scan(pages, {"--format", "pbm", "--emulate-fault", "jammed=3", "--resume"});
    r = Run(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Numbering goes on at 3, so the pages of both runs together form one unbroken set, as the
    // loop below checks.
    EXPECT_EQ(Lines(r.out), (std::vector<std::string>{OutFile("page-003.pbm"), OutFile("page-004.pbm")}));
    for (std::size_t i = 0; i < pages.size(); ++i) {
        EXPECT_TRUE(ReadBytes(OutFile("page-00" + std::to_string(i + 1) + ".pbm")) == PbmBytes(pages[i])) << i;
    }
    // Without a jam there is nothing to go on with.
    r = Run(Scan(pages, {"--resume"}), "10");
    EXPECT_EQ(r.exitCode, 10) << r.err;
    EXPECT_NE(r.err.find("no scan stopped by a paper jam"), std::string::npos) << r.err;
}

// The pages of a PDF as poppler's pdfimages gives them back (PBM files).
std::vector<std::vector<std::uint8_t>> PdfImages(const fs::path& pdf, const fs::path& work) {
    // pdfimages adds a three-digit number counted from 0 to this prefix, so the first image is
    // img-000.pbm.
    const std::string prefix = (work / "img").string();
    const std::string command = "pdfimages '" + pdf.string() + "' '" + prefix + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::vector<std::vector<std::uint8_t>> images;
    for (int i = 0;; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "img-%03d.pbm", i);
        // The first missing number ends the list. The work folder must therefore hold no images of
        // an earlier PDF, which would be counted in.
        if (!fs::exists(work / name)) break;
        images.push_back(ReadBytes((work / name).string()));
    }
    return images;
}

std::string CommandOutput(const std::string& command) {
    std::string out;
    // When the command cannot be started, the result is an empty string and it is left to the
    // caller's check of the text to fail.
    if (std::FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
        // The output is read to its end before this; closing the pipe first could cut the command
        // off in mid-write. The result is 0 only for a command that ended normally with status 0.
        EXPECT_EQ(pclose(pipe), 0) << command << ": " << out;
    }
    return out;
}

TEST_F(ToolRun, PdfKeepsEachPageInG4AndDecodesToThePage) {
    // 1000 pixels: the library's BMP rows are 1024 pixels wide.
    const std::vector<PageImage> pages = {RandomPage(1000, 110, 1, 131), RandomPage(1000, 90, 1, 132),
                                          RandomPage(1000, 70, 1, 133)};
    // The scans folder does not exist yet, so the tool has to create the folder of a file named
    // with -o as well.
    const std::string pdf = dir_.File("scans/doc.pdf");
    std::vector<std::string> args = {"scan"};
    for (const std::string& a : Emulate(pages)) args.push_back(a);
    args.insert(args.end(), {"--resolution", "300", "--file", "1", "-o", pdf});
    const RunResult r = Run(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Lines(r.out), std::vector<std::string>{pdf});
    // The command's standard error is merged into the output, so that messages sent there are seen
    // and printed as well.
    EXPECT_NE(CommandOutput("qpdf --check '" + pdf + "' 2>&1").find("No syntax or stream encoding errors"),
              std::string::npos);
    const std::vector<std::string> list = Lines(CommandOutput("pdfimages -list '" + pdf + "'"));
    // The listing begins with two lines of headings, followed by one line for each image.
    ASSERT_EQ(list.size(), 2u + pages.size());
    for (std::size_t i = 0; i < pages.size(); ++i) {
        std::istringstream row(list[2 + i]);
        std::string page, num, type, width, height, color, comp, bpc, enc;
        row >> page >> num >> type >> width >> height >> color >> comp >> bpc >> enc;
        EXPECT_EQ(enc, "ccitt") << list[2 + i];
        // The image must be 1000 pixels wide and not the 1024 of the padded BMP rows.
        EXPECT_EQ(width, std::to_string(pages[i].width));
        EXPECT_EQ(height, std::to_string(pages[i].height));
    }
    const fs::path work = dir_.Path() / "pdfimages";
    fs::create_directories(work);
    const auto images = PdfImages(pdf, work);
    ASSERT_EQ(images.size(), pages.size());
    for (std::size_t i = 0; i < pages.size(); ++i) EXPECT_TRUE(images[i] == PbmBytes(pages[i])) << "page " << i + 1;
    // Page size from the pixels at 300 dpi: 1000 pixels are 240 points.
    const std::string info = CommandOutput("pdfinfo -f 1 -l 3 '" + pdf + "'");
    // A point is 1/72 inch, so 110 rows at 300 dpi are 110 / 300 * 72 = 26.4 points; 90 rows give
    // 21.6 and 70 give 16.8.
    EXPECT_NE(info.find("240 x 26.4 pts"), std::string::npos) << info;
    EXPECT_NE(info.find("240 x 21.6 pts"), std::string::npos) << info;
    EXPECT_NE(info.find("240 x 16.8 pts"), std::string::npos) << info;
}

TEST_F(ToolRun, BatchPatternNamesEachPage) {
    const std::vector<PageImage> pages = Pages(2, 640, 30, 0, 141);
    std::vector<std::string> args = {"scan"};
    for (const std::string& a : Emulate(pages)) args.push_back(a);
    const std::string pattern = (out_ / "scan-%02d.pbm").string();
    // The pattern takes the page number as printf would, here with two digits. No --format is
    // given, so the ending .pbm has to select it.
    args.push_back("--batch=" + pattern);
    const RunResult r = Run(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Lines(r.out), (std::vector<std::string>{OutFile("scan-01.pbm"), OutFile("scan-02.pbm")}));
    EXPECT_TRUE(ReadBytes(OutFile("scan-02.pbm")) == PbmBytes(pages[1]));
}

TEST_F(ToolRun, AnExistingNameIsRefusedBeforeTheScannerIsAskedUnlessOverwriting) {
    const std::vector<PageImage> first = Pages(2, 640, 30, 0, 151);
    const std::vector<PageImage> second = Pages(2, 640, 30, 0, 161);
    ASSERT_EQ(Run(Scan(first, {"--format", "pbm"})).exitCode, 0);
    // fail-open: had a command been tried, the status would be 3.
    RunResult r = Run(Scan(second, {"--format", "pbm", "--emulate-fault", "fail-open"}));
    EXPECT_EQ(r.exitCode, 1) << r.err;
    // The message names page 2, so names beyond the first are looked at before the scan starts as
    // well.
    EXPECT_NE(r.err.find(OutFile("page-002.pbm")), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--overwrite"), std::string::npos) << r.err;
    EXPECT_TRUE(ReadBytes(OutFile("page-001.pbm")) == PbmBytes(first[0]));

    // A link at the name counts as a name; with --overwrite it is replaced,
    // and what it pointed to stays as it was.
    const std::string victim = dir_.File("victim");
    WriteBytes(victim, {'v'});
    fs::remove(OutFile("page-001.pbm"));
    fs::create_symlink(victim, OutFile("page-001.pbm"));
    r = Run(Scan(second, {"--format", "pbm", "--emulate-fault", "fail-open"}));
    EXPECT_EQ(r.exitCode, 1) << r.err;
    // Writing through the link would leave the link in place and put the page into the victim
    // file; the checks below rule out both.
    r = Run(Scan(second, {"--format", "pbm", "--overwrite"}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(fs::is_symlink(OutFile("page-001.pbm")));
    EXPECT_TRUE(ReadBytes(OutFile("page-001.pbm")) == PbmBytes(second[0]));
    EXPECT_TRUE(ReadBytes(OutFile("page-002.pbm")) == PbmBytes(second[1]));
    EXPECT_EQ(ReadBytes(victim), std::vector<std::uint8_t>{'v'});

    // One file for all pages: the same.
    const std::string doc = dir_.File("doc.tiff");
    WriteBytes(doc, {'o', 'l', 'd'});
    std::vector<std::string> args = {"scan"};
    for (const std::string& a : Emulate(second)) args.push_back(a);
    args.insert(args.end(), {"-o", doc});
    // Still without --overwrite: the file has to keep its three bytes.
    r = Run(args);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(ReadBytes(doc), (std::vector<std::uint8_t>{'o', 'l', 'd'}));
    args.push_back("--overwrite");
    r = Run(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadTiff(doc).size(), 2u);
}

TEST_F(ToolRun, AnOutputThatCannotBeWrittenNamesTheFileAndTheReason) {
    // A folder that cannot be made.
    WriteBytes(dir_.File("plain"), {'x'});
    // The parent is a regular file, so creating a folder below it fails with the system's "Not a
    // directory".
    RunResult r = Run({"scan", "--emulate", "--out", dir_.File("plain/sub")});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find(dir_.File("plain/sub")), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Not a directory"), std::string::npos) << r.err;
    // A file that grows past what the system allows (as on a full disk): the
    // multi-page file is not left behind, nor its temporary.
    const std::vector<PageImage> pages = Pages(6, 1728, 120, 0, 171);
    std::vector<std::string> args = {"scan"};
    for (const std::string& a : Emulate(pages)) args.push_back(a);
    const std::string doc = (out_ / "doc.tiff").string();
    args.insert(args.end(), {"-o", doc});
    // The limit is 61440 bytes. A single page as a BMP has at most 62 + 120 * 216 = 25982, so the
    // pages by themselves stay below it and the file that collects all six goes over.
    r = Run(args, "", 60s, 60 * 1024);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("doc.tiff"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(doc));
}

TEST_F(ToolRun, DecodeTakesOnlyRegularFilesWithinTheBound) {
    const std::string fifo = dir_.File("fifo");
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here; a tool
    // that opened it that way would run into the 20 s deadline.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string big = dir_.File("big.fax");
    {
        std::ofstream(big).put('\xff');
        // Stretches the one byte written above to one byte more than 64 MiB, the smallest size
        // that must be refused.
        fs::resize_file(big, (64u << 20) + 1);  // sparse: no disk is used
    }
    const std::string output = dir_.File("page.pbm");
    for (const auto& [input, message] : {std::pair{fifo, "not a regular file"}, {dir_.Path().string(), "not a regular file"},
                                         {std::string("/dev/zero"), "not a regular file"}, {big, "larger than 64 MiB"}}) {
        SCOPED_TRACE(input);
        const RunResult r = Run({"decode", "--coding", "mmr", "--width=1728", input, output}, "", 20s);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(output));
    }
}

TEST_F(ToolRun, DecodeRefusesAnExistingOutputUnlessOverwriting) {
    const std::string input = dir_.File("white.fax");
    // In T.6 a single 1 bit codes a line equal to the one above it, and the line above the first
    // counts as white, so this input decodes to white lines.
    WriteBytes(input, std::vector<std::uint8_t>(64, 0xFF));
    const std::string output = dir_.File("page.pbm");
    WriteBytes(output, {'o', 'l', 'd'});
    RunResult r = Run({"decode", "--coding", "mmr", "--width", "64", input, output});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("--overwrite"), std::string::npos) << r.err;
    EXPECT_EQ(ReadBytes(output), (std::vector<std::uint8_t>{'o', 'l', 'd'}));
    r = Run({"decode", "--coding", "mmr", "--width", "64", "--overwrite", input, output});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const auto bytes = ReadBytes(output);
    // Checks the PBM header with the width of 64; the minimum keeps the range inside a file
    // shorter than six bytes.
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + std::min<std::ptrdiff_t>(6, static_cast<std::ptrdiff_t>(bytes.size()))), "P4\n64 ");
}

// The page coded in T.6 by the emulator's coder (libtiff).
std::vector<std::uint8_t> CodedMmr(const PageImage& page) {
    // Goes through PBM bytes because the emulator's coder takes its own bitmap type and not a
    // PageImage.
    return qm::emulator::EncodePage(qm::emulator::ReadPbm(PbmBytes(page), "page"), qm::emulator::Coding::MMR);
}

// Files that grow past what the system allows (as on a full disk), for each
// way decode writes: exit 1 with what failed, and neither OUTPUT nor its
// temporary file is left. A raw OUTPUT is written straight from the decoder
// and a PBM from memory, both naming the system's reason; a BMP is made by
// the library in the temporary directory first, where this decoded page
// already fails.
TEST_F(ToolRun, DecodeThatCannotWriteOutputLeavesNothing) {
    PageImage page = RandomPage(1728, 600, 0, 5);
    // Leaves 20 random rows and makes the rest white, which takes little room in T.6. The coded
    // input stays below the file size limit while the decoded page goes far over it.
    std::fill(page.bits.begin() + static_cast<std::ptrdiff_t>(20 * page.Stride()), page.bits.end(), 0);
    const std::string input = dir_.File("page.fax");
    WriteBytes(input, CodedMmr(page));
    for (const auto& [name, message] : {std::pair{"page.raw", "cannot write OUTPUT"}, {"page.pbm", "cannot write the decoded page"},
                                        {"page.bmp", "cannot write the decoded page"}}) {
        SCOPED_TRACE(name);
        const std::string output = dir_.File(name);
        // The decoded page (129600 bytes) does not fit, neither in OUTPUT nor
        // in the work folder a PBM and a BMP are decoded in; INPUT's copy does.
        const RunResult r = Run({"decode", "--coding", "mmr", "--width", "1728", input, output}, "", 20s, 64 * 1024);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
        // For a BMP the message need not carry the system's reason, as the failure happens inside
        // the library.
        if (std::string(name) != "page.bmp") {
            EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
        }
        EXPECT_FALSE(fs::exists(output));
        for (const auto& entry : fs::directory_iterator(dir_.Path())) {
            // A temporary output is hidden and begins with a dot and the name of the output, so it
            // would be found beside it under that prefix.
            EXPECT_NE(entry.path().filename().string().rfind(std::string(".") + name, 0), 0u) << "left behind: " << entry.path();
        }
    }
}

// White rows asked for with --height stop where a page would: 64 MiB of rows.
TEST_F(ToolRun, DecodeWritesNoMoreWhiteRowsThanAPageHolds) {
    const PageImage page = RandomPage(1728, 20, 0, 8);
    const std::string input = dir_.File("page.fax");
    WriteBytes(input, CodedMmr(page));
    const std::string output = dir_.File("page.pbm");
    const RunResult r = Run({"decode", "--coding", "mmr", "--width", "1728", "--height", "1000000", input, output});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("1000000 rows are more than a page holds"), std::string::npos) << r.err;
    // A row of 1728 pixels has 216 bytes, so 67108864 / 216 gives 310689 whole rows; the 40 bytes
    // left over hold no further row.
    const std::uint64_t rows = (64u << 20) / 216;
    const std::string header = "P4\n1728 " + std::to_string(rows) + "\n";
    // The header must state the reduced number of rows as well, or its length and the size of the
    // file would not match.
    EXPECT_EQ(fs::file_size(output), header.size() + rows * 216);
}

// A signal during a decode ends it at its next step with 128 + the signal's
// number, leaving no OUTPUT, no temporary file, and INPUT as it was.
TEST_F(ToolRun, DecodeEndsCleanlyAtASignal) {
    // A long page: its decode takes long enough for the signal to come while
    // it runs.
    const PageImage page = RandomPage(1728, 60000, 0, 3);
    const std::vector<std::uint8_t> coded =
        qm::emulator::EncodePage(qm::emulator::ReadPbm(PbmBytes(page), "long"), qm::emulator::Coding::MH);
    const std::string input = dir_.File("long.fax");
    WriteBytes(input, coded);
    const std::string output = dir_.File("long.pbm");
    ToolProcess process({"decode", "--coding", "mh", "--width", "1728", input, output}, Env(), dir_.Path());
    // The tool opens INPUT once it catches the signals, and reads it while
    // it decodes.
    const fs::path fds = "/proc/" + std::to_string(process.Pid()) + "/fd";
    bool decoding = false;
    // Looks once a millisecond and gives up after 20000 tries, so a tool that never opens its
    // input fails the test and does not hang it.
    for (int i = 0; i < 20000 && !decoding; ++i) {
        std::error_code error;
        // Descriptors come and go while the list is read, and the process may end, so errors go
        // into a code and do not throw. An error ends this pass and the next one starts afresh.
        for (fs::directory_iterator it(fds, error), end; !error && it != end; it.increment(error)) {
            if (fs::read_symlink(it->path(), error) == fs::path(input)) decoding = true;
        }
        if (!decoding) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(decoding);
    process.Signal(SIGINT);
    const RunResult r = process.Finish(30s);
    // SIGINT is 2, so the status is 130.
    EXPECT_EQ(r.exitCode, 128 + SIGINT) << r.err;
    EXPECT_NE(r.err.find("interrupted"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(output));
    for (const auto& entry : fs::directory_iterator(dir_.Path())) {
        EXPECT_NE(entry.path().filename().string().rfind(".long.pbm", 0), 0u) << "left behind: " << entry.path();
    }
    EXPECT_EQ(ReadBytes(input), coded);
}

// A decoded page as a PBM of --height rows (else the rows decoded): rows
// the page lacks are white, rows past --height are left out; the same
// whether the rows start on bytes or not, the output goes to another file
// system than the temporary directory, or is synced.
struct DecodePbmCase {
    const char* name;
    // 1728 and 64 fill whole bytes; 13 and 203 do not, and their rows end in unused bits.
    int width;
    int pageRows;
    int height;          // --height, -1 none
    const char* folder;  // of OUTPUT; "" the test's own
    bool sync;
};
void PrintTo(const DecodePbmCase& c, std::ostream* os) { *os << c.name; }

const DecodePbmCase kDecodePbmCases[] = {
    {"WholeBytesAsDecoded", 1728, 50, -1, "", false},
    {"WholeBytesFewerRows", 1728, 50, 21, "", false},
    {"WholeBytesMoreRowsAreWhite", 64, 30, 45, "", false},
    {"OddWidthMoreRowsAreWhite", 13, 30, 41, "", false},
    {"OddWidthFewerRows", 203, 30, 17, "", false},
    {"ToAnotherFileSystem", 1728, 50, -1, "/dev/shm", false},
    {"Synced", 1728, 50, 60, "", true},
};

class DecodePbmRun : public ToolRun, public ::testing::WithParamInterface<DecodePbmCase> {};

TEST_P(DecodePbmRun, HoldsTheRowsAskedFor) {
    const DecodePbmCase& c = GetParam();
    // The folder on another file system is not present on every machine; the case is then skipped
    // and not failed.
    if (c.folder[0] != '\0' && !fs::is_directory(c.folder)) GTEST_SKIP() << c.folder << " is missing";
    const PageImage page = RandomPage(c.width, c.pageRows, 0, 11);
    const std::string input = dir_.File("page.fax");
    const std::vector<std::uint8_t> coded = CodedMmr(page);
    WriteBytes(input, coded);
    // The process number keeps test runs going on at the same time from sharing one name in a
    // folder they have in common.
    const std::string output = c.folder[0] != '\0'
                                   ? std::string(c.folder) + "/qm-decode-" + std::to_string(::getpid()) + ".pbm"
                                   : dir_.File("page.pbm");
    std::vector<std::string> args = {"decode", "--coding", "mmr", "--width", std::to_string(c.width)};
    if (c.height >= 0) args.insert(args.end(), {"--height", std::to_string(c.height)});
    if (c.sync) args.push_back("--sync");
    args.insert(args.end(), {input, output});
    const RunResult r = Run(args);
    // The result and any remains are collected first and the output is removed before the checks,
    // so a failing case leaves no output in a shared folder.
    const std::vector<std::uint8_t> got = ReadBytes(output);
    std::vector<std::string> left;  // temporary outputs: hidden names beginning with OUTPUT's
    const std::string hidden = "." + fs::path(output).filename().string();
    for (const auto& entry : fs::directory_iterator(fs::path(output).parent_path())) {
        if (entry.path().filename().string().rfind(hidden, 0) == 0) left.push_back(entry.path());
    }
    fs::remove(output);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    if (c.height < 0) {
        EXPECT_EQ(r.err, "");
    }
    // When more rows are asked for than the page has, a message has to say how many there were, as
    // in "only 30 of".
    if (c.height > c.pageRows) {
        EXPECT_NE(r.err.find("only " + std::to_string(c.pageRows) + " of"), std::string::npos) << r.err;
    }
    PageImage expected = page;
    expected.height = c.height >= 0 ? c.height : c.pageRows;
    // Cuts the page or fills it up with zero bytes, which are white. For 13 pixels a row has 2
    // bytes, so 30 rows extended to 41 grow from 60 bytes to 82.
    expected.bits.resize(expected.Stride() * static_cast<std::size_t>(expected.height), 0);
    EXPECT_TRUE(got == PbmBytes(expected)) << got.size() << " bytes, " << PbmBytes(expected).size() << " expected";
    EXPECT_EQ(ReadBytes(input), coded);  // INPUT unchanged
    // The first name is fetched just when the check fails, so front is not called on an empty
    // list.
    EXPECT_TRUE(left.empty()) << left.front();
}

INSTANTIATE_TEST_SUITE_P(Pages, DecodePbmRun, ::testing::ValuesIn(kDecodePbmCases),
                         [](const auto& tp) { return std::string(tp.param.name); });

TEST_F(ToolRun, DevicesListsWhatAnswersAndSaysWhenNothingDoes) {
    const fs::path none = dir_.Path() / "no-printers";
    fs::create_directories(none);
    std::map<std::string, std::string> env = Env();
    // Points the search at an empty folder, so that printer ports of the machine running the test
    // cannot turn up in the list.
    env["QUELMORN_DEVICE_PATTERN"] = (none / "lp*").string();
    ToolProcess empty({"devices"}, env, dir_.Path());
    RunResult r = empty.Finish(20s);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "no devices found\n");

    // The expected maker and model are parsed from the emulator's own device ID, so the test
    // follows a change of that ID.
    const qm::host::DeviceId id = qm::host::ParseDeviceId(qm::emulator::kDefaultDeviceId);
    ToolProcess emulated({"devices", "--emulate"}, env, dir_.Path());
    r = emulated.Finish(20s);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "device 'emulated' is a " + id.manufacturer + " " + id.model + "\n");

    // A configured device that answers no device-ID query is no scanner.
    env["QUELMORN_DEVICE"] = "/dev/null";
    ToolProcess silent({"devices"}, env, dir_.Path());
    r = silent.Finish(20s);
    // Neither a silent device nor an empty list is an error for this command: it ends with 0 and
    // explains itself on standard error.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("'/dev/null' does not open or does not answer"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("no devices found"), std::string::npos) << r.err;
}

TEST_F(ToolRun, AMissingTemporaryDirectoryIsNamedWithTheReason) {
    std::map<std::string, std::string> env = Env();
    // This folder is never created, so the failure is the system's "No such file or directory",
    // which has to appear together with the path.
    env["TMPDIR"] = (dir_.Path() / "gone").string();
    ToolProcess process({"scan", "--emulate", "--out", out_.string()}, env, dir_.Path());
    const RunResult r = process.Finish(30s);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find((dir_.Path() / "gone").string()), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST_F(ToolRun, VersionGoesToStandardOutput) {
    const RunResult r = Run({"--version"});
    EXPECT_EQ(r.exitCode, 0);
    // Checks the name in front and not the number behind it, so a new version does not break the
    // test.
    EXPECT_EQ(r.out.rfind("quelmorn ", 0), 0u) << r.out;
    EXPECT_EQ(Lines(r.out).size(), 1u);
    EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace qmtest
