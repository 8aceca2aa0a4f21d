// Debian's sane-airscan, through scanimage, as the real client of
// quelmorn serve: a static device in a private SANE configuration, discovery
// off. It lists the device, scans every sheet of the feeder as it was on
// paper at the resolution of the pages, and says "out of documents" and
// "jammed" as a network scanner would make it say.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "serve_process.h"
#include "tool_test_util.h"

namespace qmtest {
namespace {

const char* const kScanimage = "/usr/bin/scanimage";
// The text after "airscan:e0:" must equal the quoted device name that Serve() writes into
// airscan.conf, or scanimage finds no such device.
const char* const kDevice = "airscan:e0:Quelmorn test";

// SetUp() makes the sheets and the fixed part of the SANE configuration. A test must call Serve()
// before Scanimage(), because the device entry needs the port of a running server.
class ServeAirscan : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(kScanimage)) << "sane-utils (scanimage) is needed";
        for (int i = 0; i < 3; ++i) {
            // The sheets are 900, 1000 and 1100 rows high and get the last arguments 40, 41 and
            // 42, so sheets that come out in the wrong order do not pass for each other.
            pages_.push_back(RandomPage(1728, 900 + 100 * i, 1, 40u + static_cast<unsigned>(i)));
            files_.push_back(scratch_.File("sheet" + std::to_string(i) + ".pbm"));
            WriteBytes(files_.back(), PbmBytes(pages_.back()));
        }
        config_ = scratch_.Path() / "sane.d";
        std::filesystem::create_directory(config_);
        // dll.conf names only airscan, so SANE loads no other backend from this directory. The
        // temporary stream closes at the end of the statement, which puts the text on disk before
        // scanimage reads it.
        std::ofstream(config_ / "dll.conf") << "airscan\n";
    }
    // Starts the server (with `faults` for the emulated scanner) and points
    // sane-airscan at it.
    std::unique_ptr<ServeProcess> Serve(const std::string& faults = "") {
        std::vector<std::string> args = {"--emulate"};
        args.insert(args.end(), files_.begin(), files_.end());
        // Port 0 lets the system pick a free port, so tests that run side by side do not collide.
        args.insert(args.end(), {"--resolution", "300", "--listen", "127.0.0.1:0", "--no-announce"});
        if (!faults.empty()) args.insert(args.end(), {"--emulate-fault", faults});
        // The server must be up before the configuration is written, since only then is its port
        // known. Each call writes airscan.conf afresh, so a test that starts a second server
        // points the client at the new port.
        auto server = std::make_unique<ServeProcess>(args, scratch_.Path());
        std::ofstream(config_ / "airscan.conf")
            << "[devices]\n\"Quelmorn test\" = http://127.0.0.1:" << server->Port()
            << "/eSCL, eSCL\n[options]\ndiscovery = disable\n";
        return server;
    }
    ProgramRun Scanimage(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {kScanimage};
        argv.insert(argv.end(), args.begin(), args.end());
        // SANE_CONFIG_DIR makes SANE read the directory prepared here, so the machine's own
        // scanner setup has no effect on the result.
        return RunProgram(argv, {{"SANE_CONFIG_DIR", config_.string()}}, scratch_.Path(), std::chrono::seconds(120));
    }
    std::vector<std::string> Batch() {
        // scanimage puts the page number in place of %d and counts from 1, so sheet 0 becomes
        // out-1.png.
        return {"-d", kDevice, "--source", "ADF", "--mode", "Gray", "--resolution", "300", "--format=png",
                "--batch=" + scratch_.File("out-%d.png")};
    }
    // Searching backwards from position 0 can match only at the start of the name, so this counts
    // names that begin with "out-". Each comparison adds 0 or 1.
    int OutputFiles() const {
        int n = 0;
        for (const auto& entry : std::filesystem::directory_iterator(scratch_.Path()))
            n += entry.path().filename().string().rfind("out-", 0) == 0;
        return n;
    }

    ScratchDir scratch_;
    std::filesystem::path config_;
    std::vector<qmtool::PageImage> pages_;
    std::vector<std::string> files_;
};

TEST_F(ServeAirscan, ScanimageListsTheServer) {
    auto server = Serve();
    ASSERT_GT(server->Port(), 0);
    const ProgramRun run = Scanimage({"-L"});
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string out = [&] {
        std::ifstream in(scratch_.Path() / "program-1.out");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    // scanimage prints a device name between a backquote and an apostrophe. Including both in the
    // search means the whole name has to match, not just a part of it.
    EXPECT_NE(out.find(std::string("`") + kDevice + "'"), std::string::npos) << out << run.err;
    EXPECT_EQ(server->Stop(), 0);
}

TEST_F(ServeAirscan, GrayBatchGivesEverySheetAsItWasAtItsResolution) {
    auto server = Serve();
    ASSERT_GT(server->Port(), 0);
    const ProgramRun run = Scanimage(Batch());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("3 pages scanned"), std::string::npos) << run.err;
    ASSERT_EQ(OutputFiles(), 3) << run.err;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const Grey grey = ReadPng(scratch_.File("out-" + std::to_string(i + 1) + ".png"));
        const qmtool::PageImage& page = pages_[static_cast<std::size_t>(i)];
        EXPECT_EQ(grey.dpi, 300);
        // sane-airscan fills the scan area it asked for: the sheet at its
        // top left, white around it.
        ASSERT_GE(grey.width, page.width);
        // The loops below run over the output's size, so without these two checks a cropped
        // picture could pass.
        ASSERT_GE(grey.height, page.height);
        for (int y = 0; y < grey.height; ++y) {
            for (int x = 0; x < grey.width; ++x) {
                // Outside the sheet the expected pixel is white. The && further down also keeps
                // page.Black() from being called with coordinates beyond the page.
                const bool inside = x < page.width && y < page.height;
                ASSERT_EQ(grey.dark[static_cast<std::size_t>(y) * grey.width + x] != 0, inside && page.Black(x, y))
                    << "pixel " << x << "," << y;
            }
        }
    }
    EXPECT_EQ(server->Stop(), 0);
    // This shows that the client asked for 8-bit grey at the resolution of the pages, so the pixel
    // comparison above involved no scaling.
    EXPECT_NE(server->Log().find("Grayscale8 300 dpi"), std::string::npos) << server->Log();
}

TEST_F(ServeAirscan, FeederFaultsGiveTheClientsOwnErrors) {
    struct Case {
        const char* fault;
        const char* message;
        int pages;
    };
    // With jam=2 the second sheet jams, so the first one still arrives and leaves one file. An
    // empty feeder leaves none.
    for (const Case& c : {Case{"empty-feeder", "Document feeder out of documents", 0},
                          Case{"jam=2", "Document feeder jammed", 1}}) {
        SCOPED_TRACE(c.fault);
        // Both cases share one scratch directory, so output left by an earlier case would be
        // counted by OutputFiles() in this one.
        for (const auto& entry : std::filesystem::directory_iterator(scratch_.Path()))
            if (entry.path().filename().string().rfind("out-", 0) == 0) std::filesystem::remove(entry.path());
        auto server = Serve(c.fault);
        ASSERT_GT(server->Port(), 0);
        const ProgramRun run = Scanimage(Batch());
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(OutputFiles(), c.pages) << run.err;
        // The server goes on, the device ready for the next job.
        const HttpReply status = Get(server->Port(), "/eSCL/ScannerStatus");
        EXPECT_EQ(status.status, 200);
        EXPECT_NE(status.body.find("<pwg:State>Idle"), std::string::npos) << status.body;
        EXPECT_EQ(server->Stop(), 0);
    }
}

}  // namespace
}  // namespace qmtest
