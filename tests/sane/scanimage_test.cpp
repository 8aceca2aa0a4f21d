// The backend driven by Debian's scanimage, as users run it: a private
// SANE_CONFIG_DIR whose dll.conf names quelmorn, and LD_LIBRARY_PATH on the
// built backend.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "emulator/bitmap.h"
#include "emulator/device.h"
#include "frontend_support.h"
#include "tool_test_util.h"

namespace {

using qm::emulator::Bitmap;
using qm::sanetest::RandomPage;
using qm::sanetest::Outcome;
using qm::sanetest::RunProgram;
using qm::sanetest::TempFolder;

// Fixture that runs frontends as separate processes. Emulate must write the scanner's
// configuration before Scanimage or Frontend is called; the results are then read back from the
// output folder.
class ScanimageTest : public ::testing::Test {
protected:
    // Only dll.conf is written here. Each test writes quelmorn.conf itself, through Emulate or
    // directly.
    void SetUp() override {
        etc_ = folder_.Make("etc");
        out_ = folder_.Make("out");
        folder_.Write("etc/dll.conf", "quelmorn\n");
    }

    // quelmorn.conf with an emulated line holding `pages` (written as PBM
    // files) and the given extra words.
    void Emulate(const std::vector<Bitmap>& pages, const std::string& words = "") {
        pages_ = pages;
        std::string line = "emulated " + words;
        for (std::size_t i = 0; i < pages.size(); ++i) {
            const std::vector<std::uint8_t> pbm = qm::emulator::EncodePbm(pages[i]);
            // The files are numbered from 1 and listed in page order, which is the order they are
            // scanned in.
            line += " " + folder_.Write("page" + std::to_string(i + 1) + ".pbm", std::string(pbm.begin(), pbm.end()));
        }
        folder_.Write("etc/quelmorn.conf", "# test device\n" + line + "\n");
    }

    Outcome Scanimage(std::vector<std::string> args) { return Frontend("scanimage", std::move(args)); }

    // A frontend program; `debug` 0 runs it without the backend's debug lines.
    Outcome Frontend(const std::string& program, std::vector<std::string> args, int debug = 3) {
        // The program's name goes in front because RunProgram takes a full argv.
        args.insert(args.begin(), program);
        // The program runs in out_, so a relative name such as out%d.pnm puts its files there,
        // where Output and Exists look.
        return RunProgram(args,
                          {"SANE_CONFIG_DIR=" + etc_, "LD_LIBRARY_PATH=" QM_SANE_BACKEND_DIR,
                           "SANE_DEBUG_QUELMORN=" + std::to_string(debug)},
                          out_);
    }

    Bitmap Output(const std::string& name) const {
        return qm::emulator::ReadPbm(qm::emulator::ReadWholeFile(out_ + "/" + name), name);
    }

    bool Exists(const std::string& name) const { return std::filesystem::exists(out_ + "/" + name); }

    // --batch wrote exactly the expected pages, each equal bit for bit.
    void ExpectBatch(const std::vector<Bitmap>& want) {
        for (std::size_t i = 0; i < want.size(); ++i) {
            // scanimage numbers batch files from 1, so want[0] is out1.pnm.
            const std::string name = "out" + std::to_string(i + 1) + ".pnm";
            // Stops here when a page is missing, since Output would have no file to read.
            ASSERT_TRUE(Exists(name)) << name;
            const Bitmap got = Output(name);
            EXPECT_EQ(got.Width(), want[i].Width()) << name;
            EXPECT_EQ(got.Height(), want[i].Height()) << name;
            EXPECT_TRUE(got == want[i]) << name << " differs from its source";
        }
        // One number past the last page: no extra or empty file may have been left behind.
        EXPECT_FALSE(Exists("out" + std::to_string(want.size() + 1) + ".pnm"));
    }

    TempFolder folder_;
    std::string etc_;
    std::string out_;
    // The source pages, kept as given to Emulate.
    std::vector<Bitmap> pages_;
};

// The arguments shared by the batch tests; scanimage replaces %d with the page number.
const std::vector<std::string> kBatch = {"-d", "quelmorn:emulated", "--format=pnm", "--batch=out%d.pnm"};

// The first list is taken by value, so kBatch is copied and stays as it is for the next test.
std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// The page as the tool's test readers compare it.
qm::host::PageImage AsPage(const Bitmap& bitmap) {
    // Pixels are copied one by one, so nothing depends on the two types packing their rows alike.
    // The buffer starts at 0 and only black pixels set a bit: x = 10 sets 0x20 in byte 1 of its
    // row.
    qm::host::PageImage page;
    page.width = bitmap.Width();
    page.height = bitmap.Height();
    page.bits.assign(page.Stride() * static_cast<std::size_t>(page.height), 0);
    for (int y = 0; y < page.height; ++y)
        for (int x = 0; x < page.width; ++x)
            if (bitmap.Get(x, y)) page.bits[static_cast<std::size_t>(y) * page.Stride() + x / 8] |= 0x80 >> (x % 8);
    return page;
}

// A PBM (P4) or PGM (P5, 8 bits) that scanimage wrote: its size, its sample
// depth, and 1 for each black pixel (a gray sample must be 0 or 255).
struct Pnm {
    int width = 0;
    int height = 0;
    int depth = 0;
    std::vector<std::uint8_t> black;
};

// Parses the header as text and the samples as bytes. Gives a Pnm with width and height 0 when the
// header or the samples are cut short, so a caller that compares sizes fails instead of reading
// past the end.
Pnm ReadPnm(const std::string& path) {
    const std::vector<std::uint8_t> bytes = qm::emulator::ReadWholeFile(path);
    std::string text(bytes.begin(), bytes.end());
    std::istringstream in(text);
    std::string magic;
    in >> magic;
    std::vector<int> numbers;
    // A P5 header has width, height and highest sample value; a P4 header has only the first two.
    // The loop also ends when the stream fails, so a broken file cannot hold it up.
    while (numbers.size() < (magic == "P5" ? 3u : 2u) && in) {
        in >> std::ws;
        // Comment lines may stand between the numbers and are passed over without counting as one.
        if (in.peek() == '#') {
            std::string comment;
            std::getline(in, comment);
            continue;
        }
        int n = 0;
        in >> n;
        numbers.push_back(n);
    }
    in.get();  // the one blank before the samples
    Pnm pnm;
    if (numbers.size() < 2) return pnm;
    pnm.width = numbers[0];
    pnm.height = numbers[1];
    pnm.depth = magic == "P5" ? 8 : 1;
    // The text holds the same bytes as the file, so the stream's position is also the index of the
    // first sample in bytes.
    const auto start = static_cast<std::size_t>(in.tellg());
    // A row is padded to whole bytes in P4 and has one byte a pixel in P5: 1728 pixels take 216 or
    // 1728 bytes.
    const std::size_t stride = magic == "P5" ? static_cast<std::size_t>(pnm.width) : (pnm.width + 7) / 8u;
    if (bytes.size() < start + stride * pnm.height) return Pnm{};
    for (int y = 0; y < pnm.height; ++y) {
        const std::uint8_t* row = bytes.data() + start + stride * y;
        for (int x = 0; x < pnm.width; ++x) {
            if (pnm.depth == 8) {
                EXPECT_TRUE(row[x] == 0 || row[x] == 255) << path << " (" << x << ", " << y << "): " << int(row[x]);
                // In Gray 0 is black while in P4 a set bit is black; both are stored as 1, so
                // callers can compare either depth with a Bitmap.
                pnm.black.push_back(row[x] == 0);
            } else {
                pnm.black.push_back((row[x / 8] >> (7 - x % 8)) & 1);
            }
        }
    }
    return pnm;
}

TEST_F(ScanimageTest, ListsTheEmulatedScannerOnlyWhenConfigured) {
    // No pages are given: the emulated line alone must make the device appear.
    Emulate({});
    const Outcome run = Scanimage({"-L"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("`quelmorn:emulated' is a Quelmorn QM-1 (emulated) multi-function peripheral"),
              std::string::npos)
        << run.out;
    // The same line commented out must take the device off the list again.
    folder_.Write("etc/quelmorn.conf", "#emulated\n");
    const Outcome without = Scanimage({"-L"});
    EXPECT_EQ(without.out.find("quelmorn:emulated"), std::string::npos) << without.out;
}

// Options that choose where the pages come from, and the width of each page to make.
struct SourceCase {
    const char* name;
    std::vector<std::string> options;
    std::vector<int> widths;
};

class ScanimageSourceTest : public ScanimageTest, public ::testing::WithParamInterface<SourceCase> {};

TEST_P(ScanimageSourceTest, BatchWritesEveryPageBitForBit) {
    std::vector<Bitmap> pages;
    // Each page gets its own height and seed, so the files cannot be mixed up: three pages are
    // 300, 317 and 334 rows high with seeds 3, 4 and 5.
    for (std::size_t i = 0; i < GetParam().widths.size(); ++i)
        pages.push_back(RandomPage(GetParam().widths[i], 300 + 17 * static_cast<int>(i), static_cast<unsigned>(i + 3)));
    Emulate(pages, "coding=mr");
    const Outcome run = Scanimage(With(kBatch, GetParam().options));
    EXPECT_EQ(run.status, 0) << run.err;
    ExpectBatch(pages);
}

// Width 1001 is no multiple of 8: a row takes 126 bytes, with 7 unused bits in the last one.
INSTANTIATE_TEST_SUITE_P(
    Sources, ScanimageSourceTest,
    ::testing::Values(SourceCase{"FeederMixedWidths", {}, {1728, 2048, 1728}},
                      SourceCase{"DocumentBoxMixedWidths", {"--source", "Document box", "--box", "1", "--file", "1"},
                                 {1728, 2048, 1728}},
                      SourceCase{"DocumentBox1001Wide", {"--source", "Document box"}, {1001, 1001, 1001}}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(ScanimageTest, AnEmptyFeederSaysSoAndWritesNothing) {
    Emulate({RandomPage(1728, 200, 1)}, "faults=empty-feeder");
    const Outcome run = Scanimage(kBatch);
    // This is libsane's text for SANE_STATUS_NO_DOCS, which scanimage prints on its error output.
    EXPECT_NE(run.err.find("Document feeder out of documents"), std::string::npos) << run.err;
    EXPECT_FALSE(Exists("out1.pnm"));
}

TEST_F(ScanimageTest, AJamStopsTheBatchAfterThePagesBeforeIt) {
    const std::vector<Bitmap> pages = {RandomPage(1728, 200, 1), RandomPage(1728, 210, 2), RandomPage(1728, 220, 3)};
    Emulate(pages, "faults=jam=2");
    const Outcome run = Scanimage(kBatch);
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find("Document feeder jammed"), std::string::npos) << run.err;
    // The page before the jam is complete and there is no out2.pnm.
    ExpectBatch({pages[0]});
}

TEST_F(ScanimageTest, APageAnnouncedHigherThanItsCodingEndsAfterTheLinesDecoded) {
    // Page 2 announces 65535 x 65535 pixels and codes kBombLines white lines.
    const std::vector<Bitmap> pages = {RandomPage(1728, 200, 1), RandomPage(1728, 210, 2), RandomPage(1728, 220, 3)};
    Emulate(pages, "faults=bomb=2");
    const Outcome run = Scanimage(kBatch);
    EXPECT_EQ(run.status, 0) << run.err;
    const Pnm bomb = ReadPnm(out_ + "/out2.pnm");
    // The height must come from the lines really decoded and not from the 65535 announced.
    EXPECT_EQ(bomb.height, qm::emulator::kBombLines);
    // none_of also holds for an empty list, so it says something only together with the height
    // check above.
    EXPECT_TRUE(std::none_of(bomb.black.begin(), bomb.black.end(), [](std::uint8_t b) { return b != 0; }));
    EXPECT_TRUE(Output("out1.pnm") == pages[0]);
    // The page after the odd one must come through unharmed, so the transfer stays in step.
    EXPECT_TRUE(Output("out3.pnm") == pages[2]);
}

TEST_F(ScanimageTest, OnePageThenCancelThenAFullScan) {
    // Plain scanimage takes one page and cancels the rest of the transfer.
    const std::vector<Bitmap> pages = {RandomPage(1728, 200, 1), RandomPage(2048, 210, 2), RandomPage(1728, 220, 3)};
    Emulate(pages);
    // With -o instead of --batch, scanimage ends after one page although two more are waiting.
    const Outcome one = Scanimage({"-d", "quelmorn:emulated", "--format=pnm", "-o", "single.pnm"});
    EXPECT_EQ(one.status, 0) << one.err;
    // The word comes from the backend's debug lines, which Frontend turns on at level 3 unless
    // told otherwise.
    EXPECT_NE(one.err.find("CANCEL"), std::string::npos) << one.err;
    EXPECT_TRUE(Output("single.pnm") == pages[0]);
    // The same configuration again in a new process: the batch must begin at page 1 and not where
    // the single scan stopped.
    const Outcome all = Scanimage(kBatch);
    EXPECT_EQ(all.status, 0) << all.err;
    ExpectBatch(pages);
}

TEST_F(ScanimageTest, PreviewIsTheFirstStoredPage) {
    const std::vector<Bitmap> pages = {RandomPage(1728, 200, 4), RandomPage(1728, 210, 5)};
    Emulate(pages);
    const Outcome run = Scanimage({"-d", "quelmorn:emulated", "--format=pnm", "--preview=yes", "-o", "preview.pnm"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(Output("preview.pnm") == pages[0]);
}

TEST_F(ScanimageTest, SelfTestPasses) {
    Emulate({RandomPage(1728, 400, 9), RandomPage(1001, 300, 10)});
    for (const char* source : {"ADF", "Document box"}) {
        // With -T scanimage scans for its own checks of how the backend answers reads of different
        // sizes, so only the exit status counts here.
        const Outcome run = Scanimage({"-d", "quelmorn:emulated", "--source", source, "-T"});
        EXPECT_EQ(run.status, 0) << source << "\n" << run.err;
    }
}

TEST_F(ScanimageTest, AnUnknownDeviceIsInvalid) {
    Emulate({});
    // The configuration names only the emulated scanner, so this path is not a known device. The
    // -n option keeps scanimage from scanning.
    const Outcome run = Scanimage({"-d", "quelmorn:/dev/usb/lp77", "-n"});
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find("Invalid argument"), std::string::npos) << run.err;
}

struct DpiCase {
    const char* name;
    int code;  // the emulated pages' resolution code
    int dpi;
    const char* format;
};

class ScanimageDpiTest : public ScanimageTest, public ::testing::WithParamInterface<DpiCase> {};

TEST_P(ScanimageDpiTest, FeederPagesAreTaggedWithTheirResolution) {
    const std::vector<Bitmap> pages = {RandomPage(1728, 240, 21), RandomPage(1728, 250, 22)};
    // The emulator is given the resolution code while scanimage is given the dpi; the two must
    // agree, as code 1 with 300 and code 3 with 600.
    Emulate(pages, "resolution=" + std::to_string(GetParam().code));
    const std::string format = GetParam().format;
    const Outcome run = Scanimage({"-d", "quelmorn:emulated", "--resolution", std::to_string(GetParam().dpi),
                                   "--format=" + format, "--batch=out%d." + format});
    ASSERT_EQ(run.status, 0) << run.err;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const std::string path = out_ + "/out" + std::to_string(i + 1) + "." + format;
        ASSERT_TRUE(Exists("out" + std::to_string(i + 1) + "." + format)) << path;
        // Each batch file holds one page, so the first image of the TIFF is the whole of it; at()
        // throws if there is none.
        const qmtest::Grey grey = format == "tiff" ? qmtest::ReadTiff(path).at(0) : qmtest::ReadPng(path);
        // The resolution is read from the file's own tag, so it has to pass from the device
        // through the backend and scanimage into the file.
        EXPECT_EQ(grey.dpi, GetParam().dpi) << path;
        qmtest::ExpectSamePixels(grey, AsPage(pages[i]));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ScanimageDpiTest,
                         ::testing::Values(DpiCase{"Png300", 1, 300, "png"}, DpiCase{"Tiff300", 1, 300, "tiff"},
                                           DpiCase{"Png600", 3, 600, "png"}, DpiCase{"Tiff600", 3, 600, "tiff"}),
                         [](const auto& test) { return std::string(test.param.name); });

// Options for an area and a mode, with the sample depth and the pixel window they should give. The
// left and top edges are inside the window, the right and bottom ones just outside it.
struct ShapeCase {
    const char* name;
    std::vector<std::string> options;  // as a user types them (any case)
    int depth;
    int left, top, right, bottom;  // the part of the 1728 x 400 page at 200 dpi
};

class ScanimageShapeTest : public ScanimageTest, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(ScanimageShapeTest, DeliversThePartAskedForInTheModeAskedFor) {
    const std::vector<Bitmap> pages = {RandomPage(1728, 400, 31), RandomPage(1728, 410, 32)};
    Emulate(pages);
    const Outcome run = Scanimage(With({"-d", "quelmorn:emulated", "--format=pnm", "--batch=out%d.pnm"}, GetParam().options));
    ASSERT_EQ(run.status, 0) << run.err;
    const ShapeCase& c = GetParam();
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const Pnm got = ReadPnm(out_ + "/out" + std::to_string(i + 1) + ".pnm");
        // A bottom of 1000 is lower than either page reaches and so means the page's end: 400 rows
        // for the first page and 410 for the second.
        const int bottom = std::min(c.bottom, pages[i].Height());
        ASSERT_EQ(got.depth, c.depth);
        ASSERT_EQ(got.width, c.right - c.left);
        ASSERT_EQ(got.height, bottom - c.top);
        for (int y = 0; y < got.height; ++y)
            for (int x = 0; x < got.width; ++x)
                ASSERT_EQ(got.black[static_cast<std::size_t>(y) * got.width + x] != 0, pages[i].Get(c.left + x, c.top + y))
                    << "page " << i + 1 << " (" << x << ", " << y << ")";
    }
}

// The -x and -y options are widths and heights, so the right edge comes from -l plus -x: 25.4 +
// 50.8 mm is 76.2 mm, or pixel 600 at 200 dpi. Edges are rounded one by one: 1 mm is 7.9, so 8,
// and 31 mm is 244.1, so 244. That row starts on a byte but ends inside one, and without -y it
// runs to the page's end.
INSTANTIATE_TEST_SUITE_P(
    Table, ScanimageShapeTest,
    ::testing::Values(ShapeCase{"GrayWholePage", {"--mode", "gray"}, 8, 0, 0, 1728, 1000},
                      ShapeCase{"LineartArea", {"--mode", "LINEART", "-l", "25.4", "-t", "12.7", "-x", "50.8", "-y", "25.4"},
                                1, 200, 100, 600, 300},
                      ShapeCase{"GrayAreaOffByBits", {"--source", "adf", "--mode", "Gray", "-l", "1", "-t", "1", "-x", "30"},
                                8, 8, 8, 244, 1000},
                      ShapeCase{"StoredFileArea", {"--source", "document BOX", "-l", "3", "-x", "100", "-t", "50"},
                                1, 24, 394, 811, 1000}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(ScanimageTest, HelpShowsEveryOptionInItsGroup) {
    Emulate({RandomPage(1728, 100, 1)});
    const Outcome run = Scanimage({"--help", "-d", "quelmorn:emulated"});
    EXPECT_EQ(run.status, 0) << run.err;
    // The values in square brackets are the current ones, here the defaults. The group titles are
    // looked for as well as the options.
    for (const char* text : {"Scan mode:", "--mode Lineart|Gray [Lineart]", "--resolution 200|300|400|600dpi [200]",
                             "Geometry:", "-x 0..309mm [309]", "Document box:", "--box 1..20"})
        EXPECT_NE(run.out.find(text), std::string::npos) << text << "\n" << run.out;
}

TEST_F(ScanimageTest, ScanadfWritesEveryFeederPageInGray) {
    const std::vector<Bitmap> pages = {RandomPage(1728, 300, 51), RandomPage(2048, 280, 52), RandomPage(1728, 260, 53)};
    Emulate(pages);
    const Outcome run = Frontend("scanadf", {"-d", "quelmorn:emulated", "--mode", "Gray", "-o", out_ + "/adf%d.pnm"});
    EXPECT_EQ(run.status, 0) << run.err;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        // scanadf numbers its files from 1 too, so index 0 is adf1.pnm.
        const Pnm got = ReadPnm(out_ + "/adf" + std::to_string(i + 1) + ".pnm");
        ASSERT_EQ(got.depth, 8);
        // Sizes are compared before any pixel, so the index into got.black below stays in range.
        ASSERT_EQ(got.width, pages[i].Width());
        ASSERT_EQ(got.height, pages[i].Height());
        for (int y = 0; y < got.height; ++y)
            for (int x = 0; x < got.width; ++x)
                ASSERT_EQ(got.black[static_cast<std::size_t>(y) * got.width + x] != 0, pages[i].Get(x, y))
                    << "page " << i + 1 << " (" << x << ", " << y << ")";
    }
    EXPECT_FALSE(Exists("adf4.pnm"));
}

TEST_F(ScanimageTest, ABadConfigurationLineIsReportedWithoutDebugging) {
    folder_.Write("etc/quelmorn.conf", "emulated\nscanner /dev/usb/lp9\n");
    // Level 0 turns the debug lines off, so the message has to reach the user by another way.
    const Outcome run = Frontend("scanimage", {"-L"}, 0);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("quelmorn.conf: line 2: unknown keyword 'scanner' (line ignored)"), std::string::npos)
        << run.err;
    // The good line before the bad one still takes effect, so the scanner is listed.
    EXPECT_NE(run.out.find("quelmorn:emulated"), std::string::npos) << run.out;
}

}  // namespace
