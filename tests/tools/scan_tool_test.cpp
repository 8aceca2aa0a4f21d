// The quelmorn tool run as a separate process against the emulated scanner:
// pages in, pages out, in every coding and format, and the faults a transfer
// can meet, each with its exit status and nothing left in the temporary
// directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <tiffio.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "emulator/sample_document.h"
#include "page_image.h"
#include "tool_test_util.h"

namespace qmtest {
namespace {

using namespace std::chrono_literals;
using qmtool::PageImage;
namespace fs = std::filesystem;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class ToolRun : public ::testing::Test {
protected:
    void SetUp() override {
        for (const fs::path& d : {tmp_, trace_, out_.parent_path()}) fs::create_directories(d);
        fs::permissions(trace_, fs::perms::owner_all, fs::perm_options::replace);
    }
    void TearDown() override { ExpectNoTemporaryFiles(); }

    std::map<std::string, std::string> Env(const std::string& timeScale = "") const {
        std::map<std::string, std::string> env = {{"TMPDIR", tmp_.string()}, {"QUELMORN_TRACE_DIR", trace_.string()}};
        if (!timeScale.empty()) env["QUELMORN_TIME_SCALE"] = timeScale;
        return env;
    }
    RunResult Run(const std::vector<std::string>& args, const std::string& timeScale = "",
                  std::chrono::milliseconds deadline = 60s) {
        ToolProcess process(args, Env(timeScale), dir_.Path());
        RunResult r = process.Finish(deadline);
        EXPECT_NE(r.exitCode, -1) << "did not end within " << deadline.count() << " ms; stderr: " << r.err;
        return r;
    }
    // Writes the pages as PBM files; returns "--emulate" and their paths.
    std::vector<std::string> Emulate(const std::vector<PageImage>& pages) {
        std::vector<std::string> args = {"--emulate"};
        for (std::size_t i = 0; i < pages.size(); ++i) {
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
        args.insert(args.end(), {"--out", out_.string()});
        return args;
    }
    std::string OutFile(const std::string& name) const { return (out_ / name).string(); }
    // Also inside the connections' private directories.
    void ExpectNoTemporaryFiles() const {
        for (const auto& entry : fs::recursive_directory_iterator(tmp_)) {
            const std::string name = entry.path().filename().string();
            EXPECT_FALSE(name.rfind("IMD", 0) == 0 || name.rfind("DEC", 0) == 0) << "left behind: " << name;
        }
    }
    static std::vector<PageImage> Pages(int count, int width, int height, int resolution = 0, unsigned seed = 1) {
        std::vector<PageImage> pages;
        for (int i = 0; i < count; ++i) pages.push_back(RandomPage(width, height - 3 * i, resolution, seed + i));
        return pages;
    }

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
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Lines(r.out), (std::vector<std::string>{OutFile("page-001.pbm"), OutFile("page-002.pbm")}));
    for (std::size_t i = 0; i < pages.size(); ++i) {
        EXPECT_TRUE(ReadBytes(OutFile("page-00" + std::to_string(i + 1) + ".pbm")) == PbmBytes(pages[i])) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Codings, CodingRun, ::testing::Values("mh", "mr", "mmr"),
                         [](const auto& p) { return std::string(p.param); });

TEST_F(ToolRun, PngShowsEachPageCroppedToItsWidth) {
    // 1000 pixels: the library's BMP rows are 1024 pixels wide.
    const std::vector<PageImage> pages = Pages(2, 1000, 70, 1, 21);
    const RunResult r = Run(Scan(pages, {"--resolution", "1"}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(Lines(r.out).size(), 2u) << r.out;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        SCOPED_TRACE(i);
        const Grey grey = ReadPng(OutFile("page-00" + std::to_string(i + 1) + ".png"));
        EXPECT_EQ(grey.dpi, 300);
        ExpectSamePixels(grey, pages[i]);
    }
}

TEST_F(ToolRun, TiffIsOneFileOfT6Pages) {
    const std::vector<PageImage> pages = Pages(3, 1728, 50, 2, 31);
    const RunResult r = Run(Scan(pages, {"--coding", "mr", "--resolution", "2", "--format", "tiff"}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Lines(r.out), std::vector<std::string>{OutFile("pages.tiff")});
    const std::vector<Grey> read = ReadTiff(OutFile("pages.tiff"));
    ASSERT_EQ(read.size(), pages.size());
    for (std::size_t i = 0; i < pages.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(read[i].compression, COMPRESSION_CCITTFAX4);
        EXPECT_EQ(read[i].dpi, 400);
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
        std::snprintf(name, sizeof name, "page-%03d.pbm", i);
        expected.push_back(OutFile(name));
    }
    ASSERT_EQ(Lines(r.out), expected);
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(ReadBytes(expected[i]) == PbmBytes(pages[i])) << "page " << i + 1;
}

TEST_F(ToolRun, BmpIsTheLibrarysFileAsDelivered) {
    const PageImage page = RandomPage(1000, 40, 3, 51);
    const RunResult r = Run(Scan({page}, {"--format", "bmp", "--resolution", "3"}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto bmp = ReadBytes(OutFile("page-001.bmp"));
    const std::size_t stride = 128;  // 1024 pixels
    ASSERT_EQ(bmp.size(), 62 + stride * 40);
    EXPECT_EQ(bmp[0], 'B');
    EXPECT_EQ(bmp[18] | bmp[19] << 8, 1024);  // the padded width
    EXPECT_EQ(bmp[22], 40);                   // positive height: rows top first in the file
    EXPECT_EQ(bmp[38] | bmp[39] << 8, 23622 & 0xFFFF);
    for (int y = 0; y < 40; ++y) {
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
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 33);
    std::vector<std::uint8_t> bits = page.bits;
    ASSERT_EQ(TIFFWriteEncodedStrip(tiff, 0, bits.data(), static_cast<tmsize_t>(bits.size())),
              static_cast<tmsize_t>(bits.size()));
    TIFFClose(tiff);
    const RunResult r = Run({"scan", "--emulate", path, "--format", "pbm", "--out", out_.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(ReadBytes(OutFile("page-001.pbm")) == PbmBytes(page));
}

TEST_F(ToolRun, SampleDocumentByDefault) {
    const RunResult r = Run({"scan", "--out", out_.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(Lines(r.out).size(), 3u) << r.out;
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        const qm::emulator::Bitmap sheet = qm::emulator::MakeSamplePage(n);
        PageImage page;
        page.width = sheet.Width();
        page.height = sheet.Height();
        page.bits = sheet.Bits();
        ExpectSamePixels(ReadPng(OutFile("page-00" + std::to_string(n) + ".png")), page);
    }
}

TEST_F(ToolRun, PageWhoseLinesDoNotStartOnAByteLosesItsLastLine) {
    // The library lays such a page out as one bit stream cut into BMP rows and
    // drops the incomplete end; the tool puts the lines back together and
    // says what is missing.
    const PageImage page = RandomPage(203, 50, 0, 71);
    const RunResult r = Run(Scan({page}, {"--format", "pbm"}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("the last 1 of 50 lines did not arrive"), std::string::npos) << r.err;
    const auto got = ReadBytes(OutFile("page-001.pbm"));
    auto expected = PbmBytes(page);
    ASSERT_EQ(got.size(), expected.size());
    std::fill(expected.end() - 26, expected.end(), 0);
    EXPECT_TRUE(got == expected);
}

TEST_F(ToolRun, PreviewTakesOnePage) {
    const std::vector<PageImage> pages = Pages(3, 1728, 40, 0, 81);
    std::vector<std::string> args = {"preview"};
    for (const std::string& a : Emulate(pages)) args.push_back(a);
    args.insert(args.end(), {"--page", "2", "--coding", "mh", "--format", "pbm", "--out", out_.string()});
    const RunResult r = Run(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Lines(r.out), std::vector<std::string>{OutFile("page-002.pbm")});
    EXPECT_TRUE(ReadBytes(OutFile("page-002.pbm")) == PbmBytes(pages[1]));
}

TEST_F(ToolRun, PreviewOfAMissingPageIsRefused) {
    std::vector<std::string> args = {"preview"};
    for (const std::string& a : Emulate(Pages(1, 64, 10))) args.push_back(a);
    args.insert(args.end(), {"--page", "4", "--out", out_.string()});
    const RunResult r = Run(args);
    EXPECT_EQ(r.exitCode, 10);
    EXPECT_NE(r.err.find("no such page"), std::string::npos) << r.err;
}

TEST_F(ToolRun, ListShowsBoxesFilesAndPageCounts) {
    RunResult r = Run({"list"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("OFFICE"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("file 1         3 page(s)  MMR   200 dpi   1728 x 2200"), std::string::npos) << r.out;

    std::vector<std::string> args = {"list"};
    for (const std::string& a : Emulate(Pages(2, 320, 20, 1))) args.push_back(a);
    args.insert(args.end(), {"--resolution", "1"});
    r = Run(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("2 page(s)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("300 dpi"), std::string::npos) << r.out;
}

TEST_F(ToolRun, DeleteSaysWhatTheDeviceDid) {
    RunResult r = Run({"delete", "--box", "1", "--file", "1"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "deleted box 1, file 1\n");
    r = Run({"delete", "--box", "1", "--file", "9"});
    EXPECT_EQ(r.exitCode, 10);
    EXPECT_NE(r.err.find("no such file"), std::string::npos) << r.err;
    r = Run({"delete", "--box", "1"});
    EXPECT_EQ(r.exitCode, 2);
}

TEST_F(ToolRun, ScanOfAMissingBoxIsRefused) {
    const RunResult r = Run({"scan", "--box", "7", "--out", out_.string()});
    EXPECT_EQ(r.exitCode, 10);
    EXPECT_NE(r.err.find("no such box"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST_F(ToolRun, UnreadablePageInputIsAFileError) {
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
        EXPECT_EQ(r.out.rfind(std::string("usage: quelmorn ") + command, 0), 0u) << r.out;
        if (std::string(command) != "decode") {
            EXPECT_NE(r.out.find("Exit status"), std::string::npos);
            EXPECT_NE(r.out.find("--emulate-fault"), std::string::npos);
        }
        r = Run({command, "--bogus"});
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_NE(r.err.find("--bogus"), std::string::npos) << r.err;
    }
}

TEST_F(ToolRun, DeviceFileThatDoesNotOpen) {
    const RunResult r = Run({"scan", "--device", dir_.File("no-such-lp0"), "--out", out_.string()});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_NE(r.err.find("no-such-lp0"), std::string::npos) << r.err;
}

TEST_F(ToolRun, DeviceFileThatIsNoPrinterPort) {
    // /dev/null opens but answers no device-ID request.
    const RunResult r = Run({"list", "--device", "/dev/null"});
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_NE(r.err.find("does not answer"), std::string::npos) << r.err;
}

struct FaultCase {
    const char* name;
    const char* faults;
    const char* timeScale;
    int exitCode;
    const char* errorPart;
    int pagesWritten;
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class FaultRun : public ToolRun, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultRun, EndsWithItsStatus) {
    const FaultCase& c = GetParam();
    const std::vector<PageImage> pages = Pages(3, 1728, 120, 0, 91);
    const RunResult r = Run(Scan(pages, {"--format", "pbm", "--emulate-fault", c.faults}), c.timeScale, 30s);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_NE(r.err.find(c.errorPart), std::string::npos) << r.err;
    EXPECT_EQ(Lines(r.out).size(), static_cast<std::size_t>(c.pagesWritten)) << r.out;
    for (int i = 0; i < c.pagesWritten; ++i) {
        const auto got = ReadBytes(OutFile("page-00" + std::to_string(i + 1) + ".pbm"));
        // A page that lost data is written as it arrived: only its size is sure.
        if (std::string(c.name) == "DroppedPacket" && i == 0) {
            EXPECT_EQ(got.size(), PbmBytes(pages[0]).size());
        } else {
            EXPECT_TRUE(got == PbmBytes(pages[static_cast<std::size_t>(i)])) << "page " << i + 1;
        }
    }
}

const FaultCase kFaultCases[] = {
    {"DroppedPacket", "packet=200,drop=1:2", "", 0, "page 1: image data lost before packet 3", 3},
    {"Stall", "packet=200,stall=2:2", "10", 9, "no data from the device for 20 s during page 2", 1},
    {"NeverAnswers", "never-answer", "10", 6, "did not reply", 0},
    {"FailedWrite", "fail-writes", "", 7, "not ready or the write to it failed", 0},
    {"BusyPrinter", "busy-printer", "", 8, "LPT1: is busy", 0},
    {"NoDevice", "fail-open", "", 3, "cannot be opened", 0},
    {"NoDeviceId", "fail-device-id", "", 4, "does not answer", 0},
    {"NoisyLine", "garbage,split=7:100:4000,max-read=3000", "", 0, "", 3},
};
INSTANTIATE_TEST_SUITE_P(Faults, FaultRun, ::testing::ValuesIn(kFaultCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(ToolRun, CtrlCMidPageCancelsAndLeavesNothingBehind) {
    // Page 2 stops after its second packet; Ctrl-C comes while the tool waits
    // for the rest (the 20 s watchdog is far off).
    const std::vector<PageImage> pages = Pages(3, 1728, 120, 0, 101);
    ToolProcess process(Scan(pages, {"--format", "pbm", "--emulate-fault", "packet=200,stall=2:2"}), Env(),
                        dir_.Path());
    ASSERT_TRUE(process.WaitForOutput("page-001.pbm", 15s));
    std::this_thread::sleep_for(200ms);  // page 2's packets are in
    bool midPage = false;
    for (const auto& entry : fs::recursive_directory_iterator(tmp_)) {
        midPage |= entry.path().filename().string().rfind("IMD", 0) == 0;
    }
    EXPECT_TRUE(midPage) << "page 2's page file is open";
    process.Signal(SIGINT);
    const RunResult r = process.Finish(15s);
    EXPECT_EQ(r.exitCode, 130) << r.err;
    EXPECT_NE(r.err.find("interrupted: the transfer is cancelled (1 page(s) kept)"), std::string::npos) << r.err;
    EXPECT_TRUE(ReadBytes(OutFile("page-001.pbm")) == PbmBytes(pages[0]));
    EXPECT_FALSE(fs::exists(OutFile("page-002.pbm")));
}

}  // namespace
}  // namespace qmtest
