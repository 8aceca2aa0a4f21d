// The backend driven by Debian's scanimage, as users run it: a private
// SANE_CONFIG_DIR whose dll.conf names quelmorn, and LD_LIBRARY_PATH on the
// built backend.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "emulator/bitmap.h"
#include "frontend_support.h"

namespace {

using qm::emulator::Bitmap;
using qm::sanetest::RandomPage;
using qm::sanetest::Outcome;
using qm::sanetest::RunProgram;
using qm::sanetest::TempFolder;

// Runs the scanimage program against the emulated scanner and checks its exit status, its messages
// and the image files it writes. Emulate puts the source pages and quelmorn.conf on disk,
// Scanimage starts the program with an environment that points at them, and Output, Exists and
// ExpectBatch look at what landed in out_. Emulate must come before Scanimage, because the config
// file is the link between the test and the child process.
class ScanimageTest : public ::testing::Test {
protected:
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
            // Write's result goes on the line as the page's path, so the order of `pages` is the
            // order of the paths: pages[0] becomes page1.pbm and stands first.
            line += " " + folder_.Write("page" + std::to_string(i + 1) + ".pbm", std::string(pbm.begin(), pbm.end()));
        }
        folder_.Write("etc/quelmorn.conf", "# test device\n" + line + "\n");
    }

    Outcome Scanimage(std::vector<std::string> args) {
        args.insert(args.begin(), "scanimage");
        // The tests pass relative output names and later look for them under out_, which is why
        // out_ goes along as the last argument. By SANE's convention the SANE_DEBUG_ variable sets
        // the level of the backend's messages on stderr.
        return RunProgram(args, {"SANE_CONFIG_DIR=" + etc_, "LD_LIBRARY_PATH=" QM_SANE_BACKEND_DIR, "SANE_DEBUG_QUELMORN=3"},
                          out_);
    }

    Bitmap Output(const std::string& name) const {
        return qm::emulator::ReadPbm(qm::emulator::ReadWholeFile(out_ + "/" + name), name);
    }

    bool Exists(const std::string& name) const { return std::filesystem::exists(out_ + "/" + name); }

    // --batch wrote exactly the expected pages, each equal bit for bit.
    void ExpectBatch(const std::vector<Bitmap>& want) {
        for (std::size_t i = 0; i < want.size(); ++i) {
            const std::string name = "out" + std::to_string(i + 1) + ".pnm";
            // A failed ASSERT leaves only this helper, not the calling test; it keeps Output from
            // reading a file that is not there.
            ASSERT_TRUE(Exists(name)) << name;
            const Bitmap got = Output(name);
            EXPECT_EQ(got.Width(), want[i].Width()) << name;
            EXPECT_EQ(got.Height(), want[i].Height()) << name;
            EXPECT_TRUE(got == want[i]) << name << " differs from its source";
        }
        // One page too many would carry the next number: for three wanted pages, out4.pnm must be
        // absent.
        EXPECT_FALSE(Exists("out" + std::to_string(want.size() + 1) + ".pnm"));
    }

    TempFolder folder_;
    std::string etc_;
    std::string out_;
    std::vector<Bitmap> pages_;
};

// scanimage replaces %d by the page number, counting from 1, which is the numbering ExpectBatch
// uses.
const std::vector<std::string> kBatch = {"-d", "quelmorn:emulated", "--format=pnm", "--batch=out%d.pnm"};

std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

TEST_F(ScanimageTest, ListsTheEmulatedScannerOnlyWhenConfigured) {
    Emulate({});
    const Outcome run = Scanimage({"-L"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("`quelmorn:emulated' is a Quelmorn QM-1 (emulated) multi-function peripheral"),
              std::string::npos)
        << run.out;
    // Writing the same file again replaces the config; the leading # turns the device line into a
    // comment.
    folder_.Write("etc/quelmorn.conf", "#emulated\n");
    const Outcome without = Scanimage({"-L"});
    EXPECT_EQ(without.out.find("quelmorn:emulated"), std::string::npos) << without.out;
}

struct SourceCase {
    const char* name;
    std::vector<std::string> options;
    std::vector<int> widths;
};

class ScanimageSourceTest : public ScanimageTest, public ::testing::WithParamInterface<SourceCase> {};

TEST_P(ScanimageSourceTest, BatchWritesEveryPageBitForBit) {
    std::vector<Bitmap> pages;
    // Heights and seeds differ by page: three pages are 300, 317 and 334 rows high with seeds 3, 4
    // and 5, so pages in the wrong order would not compare equal.
    for (std::size_t i = 0; i < GetParam().widths.size(); ++i)
        pages.push_back(RandomPage(GetParam().widths[i], 300 + 17 * static_cast<int>(i), static_cast<unsigned>(i + 3)));
    Emulate(pages, "coding=mr");
    const Outcome run = Scanimage(With(kBatch, GetParam().options));
    EXPECT_EQ(run.status, 0) << run.err;
    ExpectBatch(pages);
}

// 1001 pixels are 125 bytes and one bit, so this width covers rows that end inside a byte; 1728
// and 2048 are multiples of 8.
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
    EXPECT_NE(run.err.find("Document feeder out of documents"), std::string::npos) << run.err;
    EXPECT_FALSE(Exists("out1.pnm"));
}

TEST_F(ScanimageTest, AJamStopsTheBatchAfterThePagesBeforeIt) {
    const std::vector<Bitmap> pages = {RandomPage(1728, 200, 1), RandomPage(1728, 210, 2), RandomPage(1728, 220, 3)};
    Emulate(pages, "faults=jam=2");
    const Outcome run = Scanimage(kBatch);
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find("Document feeder jammed"), std::string::npos) << run.err;
    // With the jam set at 2 only page 1 is complete; ExpectBatch also checks that no out2.pnm was
    // left.
    ExpectBatch({pages[0]});
}

TEST_F(ScanimageTest, OnePageThenCancelThenAFullScan) {
    // Plain scanimage takes one page and cancels the rest of the transfer.
    const std::vector<Bitmap> pages = {RandomPage(1728, 200, 1), RandomPage(2048, 210, 2), RandomPage(1728, 220, 3)};
    Emulate(pages);
    const Outcome one = Scanimage({"-d", "quelmorn:emulated", "--format=pnm", "-o", "single.pnm"});
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_NE(one.err.find("CANCEL"), std::string::npos) << one.err;
    EXPECT_TRUE(Output("single.pnm") == pages[0]);
    // A new process reads the same config, so this run must start again at page 1 and deliver all
    // three, untouched by the cancel before it.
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
        const Outcome run = Scanimage({"-d", "quelmorn:emulated", "--source", source, "-T"});
        EXPECT_EQ(run.status, 0) << source << "\n" << run.err;
    }
}

TEST_F(ScanimageTest, AnUnknownDeviceIsInvalid) {
    Emulate({});
    // -n tells scanimage not to scan, so the error has to come from opening the device name.
    const Outcome run = Scanimage({"-d", "quelmorn:/dev/usb/lp77", "-n"});
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find("Invalid argument"), std::string::npos) << run.err;
}

}  // namespace
