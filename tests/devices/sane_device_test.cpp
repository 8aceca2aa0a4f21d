// The SANE backend on a real device file: scanimage opens the pty behind
// which the emulated scanner runs, as it would /dev/usb/lp0. The preload
// library answers the device-ID request and, where a test asks, refuses the
// open as the kernel would.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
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

// Each test gets its own scratch directory, a scanner process serving two random pages, and a SANE
// configuration naming that scanner's pty. Tests run scanimage against it and judge the exit
// status, the printed text and the files left behind.
class SaneDevice : public ::testing::Test {
protected:
    void SetUp() override {
        for (const fs::path& d : {etc_, out_, tmp_}) fs::create_directories(d);
        pages_ = {RandomPage(1728, 120, 0, 41), RandomPage(1728, 130, 0, 42)};
        std::vector<std::string> options = {"--emulate"};
        for (std::size_t i = 0; i < pages_.size(); ++i) {
            const std::string path = dir_.File("in-" + std::to_string(i + 1) + ".pbm");
            WriteBytes(path, PbmBytes(pages_[i]));
            options.push_back(path);
        }
        // The page files must be written before this, because the scanner program loads them
        // before it announces its pty. The configuration below needs the path, so an empty one
        // ends SetUp here and googletest then skips the test body.
        scanner_ = std::make_unique<PtyScanner>(options, dir_.Path());
        ASSERT_FALSE(scanner_->Path().empty());
        // dll.conf lists the backends that SANE's dll layer loads, so this single entry keeps
        // other installed backends out of the test.
        WriteBytes((etc_ / "dll.conf").string(), Bytes("quelmorn\n"));
        WriteBytes((etc_ / "quelmorn.conf").string(), Bytes("device " + scanner_->Path() + "\n"));
    }

    static std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

    // Runs scanimage to its end, for at most 60 seconds, with the caller's arguments after the
    // device and source. A nonzero openErrno goes to the preload library as decimal text; zero
    // leaves the variable unset. A status of -1 fails the test but is still returned, so the
    // caller's own checks run as well.
    CommandResultText Scanimage(const std::vector<std::string>& more, int openErrno = 0) {
        std::map<std::string, std::string> env = FakePrinterPort(scanner_->Path(), qm::emulator::kDefaultDeviceId);
        env["SANE_CONFIG_DIR"] = etc_.string();
        env["LD_LIBRARY_PATH"] = QM_SANE_BACKEND_DIR;
        // The refusal tests look for the backend's own message in the output, and that is printed
        // only with debugging turned on.
        env["SANE_DEBUG_QUELMORN"] = "1";
        env["TMPDIR"] = tmp_.string();
        if (openErrno != 0) env["QM_FAKE_LP_OPEN_ERRNO"] = std::to_string(openErrno);
        std::vector<std::string> args = {"scanimage", "-d", "quelmorn:" + scanner_->Path(), "--source", "document box"};
        args.insert(args.end(), more.begin(), more.end());
        const CommandResultText r = RunProgram(args, env, out_, 60s);
        EXPECT_NE(r.status, -1) << "scanimage did not end: " << r.output;
        return r;
    }

    // The order matters: members are built from top to bottom, so dir_ must come before the three
    // paths made from it. They are destroyed in reverse, so scanner_ goes before the directory it
    // was given.
    ScratchDir dir_;
    fs::path etc_ = dir_.Path() / "etc";
    fs::path out_ = dir_.Path() / "out";
    fs::path tmp_ = dir_.Path() / "tmp";
    std::vector<PageImage> pages_;
    std::unique_ptr<PtyScanner> scanner_;
};

struct RefusalCase {
    const char* name;
    int openErrno;
    const char* status;  // scanimage's text for the SANE status
    const char* line;    // in the backend's debug line (%g: the file's group)
};

// The name of the file's group.
std::string GroupOf(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return "?";
    const struct group* g = getgrgid(st.st_gid);
    return g != nullptr ? g->gr_name : "?";
}

class SaneDeviceRefusal : public SaneDevice, public ::testing::WithParamInterface<RefusalCase> {};

// With -n scanimage opens the device but scans nothing, so the refusal has to show from the open
// alone.
TEST_P(SaneDeviceRefusal, SaysWhatTheUserCanDo) {
    // Group members may read and write it, as udev sets up /dev/usb/lp*.
    fs::permissions(scanner_->Path(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                          fs::perms::group_write,
                    fs::perm_options::replace);
    const CommandResultText r = Scanimage({"-n"}, GetParam().openErrno);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.output.find(GetParam().status), std::string::npos) << r.output;
    std::string line = GetParam().line;
    // The group differs from machine to machine, so it is looked up at run time. For a group named
    // lp the text becomes "members of group 'lp' may use it"; a line without %g stays as it is.
    if (const auto at = line.find("%g"); at != std::string::npos) line.replace(at, 2, GroupOf(scanner_->Path()));
    EXPECT_NE(r.output.find(line), std::string::npos) << r.output;
}

INSTANTIATE_TEST_SUITE_P(
    Errors, SaneDeviceRefusal,
    ::testing::Values(RefusalCase{"AccessDenied", EACCES, "Access to resource has been denied",
                                  "permission denied; members of group '%g' may use it"},
                      RefusalCase{"KernelBusy", EBUSY, "Device busy", "in use by another program"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(SaneDevice, ADeviceLockedByAnotherProgramIsBusyThenScansOnceFree) {
    const int fd = open(scanner_->Path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    // A flock lock belongs to one open of the file, so this one conflicts with the open that
    // scanimage makes for itself. No error number is passed below: the busy answer must come from
    // the lock.
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    const CommandResultText held = Scanimage({"-n"});
    close(fd);
    EXPECT_NE(held.status, 0);
    EXPECT_NE(held.output.find("Device busy"), std::string::npos) << held.output;
    const CommandResultText free = Scanimage({"--format=png", "-o", (out_ / "one.png").string()});
    ASSERT_EQ(free.status, 0) << free.output;
    ExpectSamePixels(ReadPng((out_ / "one.png").string()), pages_[0]);
}

TEST_F(SaneDevice, TheDeviceIsLockedWhileAScanHasItOpen) {
    // The stored file's page stalls: scanimage holds the device until it is stopped.
    const std::string pbm = dir_.File("stalled.pbm");
    WriteBytes(pbm, PbmBytes(pages_[0]));
    // A payload of 256 bytes cuts the page into many packets, and the stall after page 1, packet 1
    // leaves the scan unfinished.
    PtyScanner stalled({"--emulate", pbm, "--emulate-fault", "packet=256,stall=1:1"}, dir_.Path());
    ASSERT_FALSE(stalled.Path().empty());
    WriteBytes((etc_ / "quelmorn.conf").string(), Bytes("device " + stalled.Path() + "\n"));
    std::map<std::string, std::string> env = FakePrinterPort(stalled.Path(), qm::emulator::kDefaultDeviceId);
    env["SANE_CONFIG_DIR"] = etc_.string();
    env["LD_LIBRARY_PATH"] = QM_SANE_BACKEND_DIR;
    env["TMPDIR"] = tmp_.string();
    ChildProcess scan({"scanimage", "-d", "quelmorn:" + stalled.Path(), "--source", "Document box", "--format=pnm",
                       "-o", (out_ / "stalled.pnm").string()},
                      env, dir_.Path());
    ASSERT_TRUE(scan.Started());
    const int fd = open(stalled.Path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    bool held = false;
    // Tries for up to about ten seconds (500 times 20 ms), or until scanimage ends. Getting the
    // lock means that nobody holds it yet, so it is given back at once to let scanimage take it.
    for (int i = 0; i < 500 && !held && scan.Running(); ++i) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            flock(fd, LOCK_UN);
            std::this_thread::sleep_for(20ms);  // scanimage has not opened it yet
        } else {
            // Only EWOULDBLOCK means that another open holds the lock; a different error does not
            // count as proof.
            held = errno == EWOULDBLOCK;
        }
    }
    close(fd);
    EXPECT_TRUE(held) << scan.Output();
    // The stalled page never completes, so scanimage has to be told to stop.
    scan.Signal(SIGTERM);
    EXPECT_NE(scan.Wait(10s), -1);
}

}  // namespace
}  // namespace qmtest
