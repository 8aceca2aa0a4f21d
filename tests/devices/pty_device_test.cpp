// The Linux device path end to end: the quelmorn tool with --device on a pty
// behind which the emulated scanner runs in a process of its own. The tool's
// library opens, polls, reads and writes the pty as it would /dev/usb/lp0; the
// preload library answers the device-ID request for it.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "device_test_util.h"
#include "emulator/device.h"
#include "tool_test_util.h"

namespace qmtest {
namespace {

using namespace std::chrono_literals;
using qmtool::PageImage;
namespace fs = std::filesystem;

class PtyDevice : public ::testing::Test {
protected:
    void SetUp() override {
        for (const fs::path& d : {tmp_, trace_, out_}) fs::create_directories(d);
        fs::permissions(trace_, fs::perms::owner_all, fs::perm_options::replace);
    }
    void TearDown() override { EXPECT_EQ(LeftoverTemporaryFiles(tmp_), std::vector<std::string>{}); }

    // The scanner process holding `pages` as box 1, file 1 (stored in
    // `coding`), with the emulator's faults.
    std::unique_ptr<PtyScanner> StartScanner(const std::vector<PageImage>& pages, const std::string& coding = "",
                                             const std::string& faults = "") {
        std::vector<std::string> options = {"--emulate"};
        for (std::size_t i = 0; i < pages.size(); ++i) {
            const std::string path = dir_.File("in-" + std::to_string(i + 1) + ".pbm");
            WriteBytes(path, PbmBytes(pages[i]));
            options.push_back(path);
        }
        if (!coding.empty()) options.insert(options.end(), {"--coding", coding});
        if (!faults.empty()) options.insert(options.end(), {"--emulate-fault", faults});
        return std::make_unique<PtyScanner>(options, dir_.Path());
    }
    std::map<std::string, std::string> Env(const std::string& pty, const std::string& deviceId,
                                           std::size_t maxRead = 0, const std::string& timeScale = "") const {
        std::map<std::string, std::string> env = FakePrinterPort(pty, deviceId, maxRead);
        env["TMPDIR"] = tmp_.string();
        env["QUELMORN_TRACE_DIR"] = trace_.string();
        if (!timeScale.empty()) env["QUELMORN_TIME_SCALE"] = timeScale;
        return env;
    }
    std::vector<std::string> ScanArgs(const std::string& pty, const std::vector<std::string>& more = {}) const {
        std::vector<std::string> args = {"scan", "--device", pty, "--box", "1", "--file", "1",
                                         "--format", "pbm", "--quiet", "--out", out_.string()};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    RunResult Run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                  std::chrono::milliseconds deadline = 120s) {
        ToolProcess process(args, env, dir_.Path());
        RunResult r = process.Finish(deadline);
        EXPECT_NE(r.exitCode, -1) << "did not end within " << deadline.count() << " ms; stderr: " << r.err;
        return r;
    }
    std::string OutFile(int page) const {
        char name[32];
        std::snprintf(name, sizeof name, "page-%03d.pbm", page);
        return (out_ / name).string();
    }
    // Every page came back bit for bit, in order, each path printed once.
    void ExpectPages(const RunResult& r, const std::vector<PageImage>& pages) {
        std::vector<std::string> expected;
        for (std::size_t i = 0; i < pages.size(); ++i) expected.push_back(OutFile(static_cast<int>(i) + 1));
        ASSERT_EQ(Lines(r.out), expected);
        for (std::size_t i = 0; i < pages.size(); ++i) {
            EXPECT_TRUE(ReadBytes(expected[i]) == PbmBytes(pages[i])) << "page " << i + 1;
        }
    }
    static std::vector<PageImage> Pages(int count, int width, int height, unsigned seed) {
        std::vector<PageImage> pages;
        for (int i = 0; i < count; ++i) pages.push_back(RandomPage(width, height - 2 * (i % 5), 0, seed + i));
        return pages;
    }

    ScratchDir dir_;
    fs::path tmp_ = dir_.Path() / "tmp";
    fs::path trace_ = dir_.Path() / "trace";
    fs::path out_ = dir_.Path() / "out";
    const std::string id_ = qm::emulator::kDefaultDeviceId;
};

class PtyCoding : public PtyDevice, public ::testing::WithParamInterface<const char*> {};

TEST_P(PtyCoding, PagesComeBackBitForBit) {
    const std::vector<PageImage> pages = Pages(3, 1728, 150, 301);
    auto scanner = StartScanner(pages, GetParam());
    ASSERT_FALSE(scanner->Path().empty());
    const RunResult r = Run(ScanArgs(scanner->Path(), {"--coding", GetParam()}), Env(scanner->Path(), id_));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ExpectPages(r, pages);
}

INSTANTIATE_TEST_SUITE_P(Codings, PtyCoding, ::testing::Values("mh", "mr", "mmr"),
                         [](const auto& p) { return std::string(p.param); });

TEST_F(PtyDevice, TwentyPageFileArrivesCompleteAndInOrder) {
    const std::vector<PageImage> pages = Pages(20, 1728, 120, 401);
    auto scanner = StartScanner(pages);
    ASSERT_FALSE(scanner->Path().empty());
    const RunResult r = Run(ScanArgs(scanner->Path()), Env(scanner->Path(), id_));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ExpectPages(r, pages);
}

TEST_F(PtyDevice, ReadsCutTo64BytesStillCarryEveryPage) {
    // Every read of the device returns at most 64 bytes: records and packets
    // arrive in many pieces, headers split anywhere.
    const std::vector<PageImage> pages = Pages(3, 1728, 100, 501);
    auto scanner = StartScanner(pages, "", "packet=700");
    ASSERT_FALSE(scanner->Path().empty());
    const RunResult r = Run(ScanArgs(scanner->Path()), Env(scanner->Path(), id_, 64));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ExpectPages(r, pages);
}

TEST_F(PtyDevice, DeviceProcessKilledMidPageEndsWithTheWatchdog) {
    // Page 2 stops after its second packet; then the device process dies and
    // the line hangs up. The pages before are kept, nothing else is left.
    const std::vector<PageImage> pages = Pages(3, 1728, 200, 601);
    auto scanner = StartScanner(pages, "", "packet=200,stall=2:2");
    ASSERT_FALSE(scanner->Path().empty());
    ToolProcess tool(ScanArgs(scanner->Path()), Env(scanner->Path(), id_, 0, "10"), dir_.Path());
    ASSERT_TRUE(tool.WaitForOutput("page-001.pbm", 30s));
    std::this_thread::sleep_for(200ms);  // page 2's first packets are in
    scanner->Process().Signal(SIGKILL);
    EXPECT_EQ(scanner->Process().Wait(10s), 128 + SIGKILL);
    const RunResult r = tool.Finish(60s);
    EXPECT_EQ(r.exitCode, 9) << r.err;
    EXPECT_NE(r.err.find("no data from the device"), std::string::npos) << r.err;
    EXPECT_EQ(Lines(r.out), std::vector<std::string>{OutFile(1)});
    EXPECT_TRUE(ReadBytes(OutFile(1)) == PbmBytes(pages[0]));
    EXPECT_FALSE(fs::exists(OutFile(2)));
}

TEST_F(PtyDevice, GivenPagesLieInTheFeederToo) {
    const std::vector<PageImage> pages = Pages(2, 1728, 80, 351);
    auto scanner = StartScanner(pages);
    ASSERT_FALSE(scanner->Path().empty());
    const RunResult r = Run({"scan", "--device", scanner->Path(), "--format", "pbm", "--quiet", "--out", out_.string()},
                            Env(scanner->Path(), id_));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ExpectPages(r, pages);
}

TEST_F(PtyDevice, CommandsDoNotWaitBehindAnIdleRead) {
    // Between commands the device has nothing to say; the port thread's read
    // of it must not hold the port while it waits for nothing, or each
    // command's write waits behind it (UseTime in the trace log).
    auto scanner = StartScanner(Pages(2, 320, 20, 801));
    ASSERT_FALSE(scanner->Path().empty());
    const RunResult r = Run({"list", "--device", scanner->Path()}, Env(scanner->Path(), id_));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::vector<std::uint8_t> bytes = ReadBytes((trace_ / "twsrc1.log").string());
    const std::string log(bytes.begin(), bytes.end());
    std::vector<int> useTimes;
    for (std::size_t at = log.find("UseTime = "); at != std::string::npos; at = log.find("UseTime = ", at + 1)) {
        useTimes.push_back(std::atoi(log.c_str() + at + 10));
    }
    ASSERT_GE(useTimes.size(), 4u) << log;
    // A write takes its 200 ms pause; a read in the way added up to a second.
    for (int ms : useTimes) EXPECT_LT(ms, 1000) << log;
}

TEST_F(PtyDevice, DeviceIdTextReachesTheTerminalEscaped) {
    // A device ID with a screen-clearing sequence and a forged line.
    auto scanner = StartScanner(Pages(1, 320, 20, 901));
    ASSERT_FALSE(scanner->Path().empty());
    const std::string hostile = "MFG:Evil\x1b[2J;CMD:PJL;MDL:QM-1\ndevice '/dev/usb/lp9' is a Forged;CLS:PRINTER;";
    std::map<std::string, std::string> env = Env(scanner->Path(), hostile);
    env["QUELMORN_DEVICE_PATTERN"] = (dir_.Path() / "none-*").string();
    const RunResult r = Run({"devices", "--device", scanner->Path()}, env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Lines(r.out), std::vector<std::string>{"device '" + scanner->Path() +
                                                     "' is a Evil\\x1B[2J QM-1\\x0Adevice '/dev/usb/lp9' is a Forged"});
}

TEST_F(PtyDevice, UnansweredDeviceIdQueryIsExit4) {
    // The preload library is there but answers no ID: the request reaches the
    // terminal, which does not know it.
    auto scanner = StartScanner(Pages(1, 320, 20, 701));
    ASSERT_FALSE(scanner->Path().empty());
    const RunResult r = Run(ScanArgs(scanner->Path()), Env(scanner->Path(), ""));
    EXPECT_EQ(r.exitCode, 4) << r.err;
    EXPECT_NE(r.err.find("does not answer"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace qmtest
