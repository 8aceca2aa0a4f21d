// The printer check against CUPS: a scheduler of the test's own (private
// socket and configuration folder), and servers that are missing or mute.
// Without cupsd the server tests skip, saying why, except under CI, where
// they fail.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "command/port_writer.h"
#include "device_test_util.h"
#include "emulator/device.h"
#include "quelmorn/quelmorn.h"
#include "tool_test_util.h"

using namespace qm::win32;  // the Win32 calls, as <windows.h> gives them

namespace qmtest {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Catches the platform layer's debug trace and points libcups at `server`.
class CupsCheck : public ::testing::Test {
protected:
    void SetUp() override {
        qm::platform::SetDebugSink([this](const std::string& line) {
            std::lock_guard lock(traceMutex_);
            trace_ += line;
        });
    }
    void TearDown() override {
        qm::platform::SetDebugSink({});
        qm::platform::SetPrinterQueue("");
        unsetenv("CUPS_SERVER");
        unsetenv(qm::platform::kPrinterEnvironment);
    }
    std::string Trace() {
        std::lock_guard lock(traceMutex_);
        return trace_;
    }

    std::mutex traceMutex_;
    std::string trace_;
};

class CupsServerCheck : public CupsCheck {
protected:
    void SetUp() override {
        CupsCheck::SetUp();
        std::string problem;
        if (!server_.Start(&problem)) {
            if (std::getenv("CI") != nullptr) FAIL() << "cupsd must run under CI: " << problem;
            GTEST_SKIP() << "cupsd cannot start on this machine, CUPS tests skipped: " << problem;
        }
        setenv("CUPS_SERVER", server_.ClientEnv().at("CUPS_SERVER").c_str(), 1);
        document_ = (server_.Dir() / "page.txt").string();
        std::ofstream(document_) << "a page for the printer\n";
    }
    void AddQueue(const std::string& name, const std::string& uri) {
        server_.Client({"lpadmin", "-p", name, "-E", "-v", uri});
    }
    void HoldJob(const std::string& queue) { server_.Client({"lp", "-d", queue, "-H", "hold", document_}); }

    CupsServer server_;
    std::string document_;
};

struct QueueCase {
    const char* name;
    int heldJobs;
    bool stopped;  // cupsdisable: CUPS's paused state
    int busy;
};
void PrintTo(const QueueCase& c, std::ostream* os) { *os << c.name; }

class QueueState : public CupsServerCheck, public ::testing::WithParamInterface<QueueCase> {};

TEST_P(QueueState, NamedQueue) {
    const QueueCase& c = GetParam();
    AddQueue("qm-office", "file:///dev/null");
    for (int i = 0; i < c.heldJobs; ++i) HoldJob("qm-office");
    if (c.stopped) server_.Client({"cupsdisable", "qm-office"});
    qm::platform::SetPrinterQueue("qm-office");
    EXPECT_EQ(qm::IsPrinterBusy(), c.busy) << Trace();
    EXPECT_NE(Trace().find("CUPS queue qm-office, state " + std::string(c.stopped ? "5" : "3") + ", " +
                           std::to_string(c.heldJobs) + " job(s)"),
              std::string::npos)
        << Trace();
}

const QueueCase kQueueCases[] = {
    {"HeldJobsAreBusy", 2, false, 1},
    {"StoppedQueueIsPaused", 1, true, 0},
    {"EmptyQueueIsNotBusy", 0, false, 0},
};
INSTANTIATE_TEST_SUITE_P(Cups, QueueState, ::testing::ValuesIn(kQueueCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(CupsServerCheck, QueueOfTheSameUsbDeviceRefusesTheCommand) {
    // No queue is named: the one whose usb:// URI names the device's maker
    // and model is the printer on the port.
    AddQueue("qm-elsewhere", "usb://Quelmorn/QM-2?serial=9");
    AddQueue("qm-usb", "usb://Quelmorn/QM-1?serial=0001");
    HoldJob("qm-usb");

    qm::emulator::InstallDevice(std::make_shared<qm::emulator::EmulatedDevice>());
    HWND window = qm::platform::CreateMessageWindow();
    HANDLE bmpEvent = CreateEventA(nullptr, 1, 0, nullptr);
    HANDLE nextEvent = CreateEventA(nullptr, 0, 0, nullptr);
    ASSERT_EQ(OpenPort(window, bmpEvent, nextEvent, 1), 0);
    CommandResult result{};
    EXPECT_EQ(SendCommand(QM_CMD_VERSION, 0, 0, 0, 0, 0, &result), 2) << Trace();
    ClosePort();
    qm::emulator::UninstallDevice();
    CloseHandle(bmpEvent);
    CloseHandle(nextEvent);
    DestroyWindow(window);
    EXPECT_NE(Trace().find("CUPS queue qm-usb"), std::string::npos) << Trace();
}

TEST_F(CupsServerCheck, ToolExits8WhileTheNamedQueueHoldsJobs) {
    AddQueue("qm-office", "file:///dev/null");
    HoldJob("qm-office");
    ScratchDir scratch;
    fs::create_directories(scratch.Path() / "tmp");
    std::map<std::string, std::string> env = server_.ClientEnv();
    env[qm::platform::kPrinterEnvironment] = "qm-office";
    env["TMPDIR"] = (scratch.Path() / "tmp").string();
    ToolProcess tool({"list", "--emulate"}, env, scratch.Path());
    const RunResult r = tool.Finish(60s);
    EXPECT_EQ(r.exitCode, 8) << r.err;
    EXPECT_NE(r.err.find("LPT1: is busy"), std::string::npos) << r.err;

    // The queue stopped: the check's rule for a paused printer lets it through.
    server_.Client({"cupsdisable", "qm-office"});
    ToolProcess again({"list", "--emulate"}, env, scratch.Path());
    const RunResult r2 = again.Finish(60s);
    EXPECT_EQ(r2.exitCode, 0) << r2.err;
}

TEST_F(CupsServerCheck, DeviceOnAPtyFindsItsQueueByItsId) {
    // The whole path: the tool opens the pty, the device answers its ID, and
    // the CUPS queue on the same usb:// device holds a job.
    AddQueue("qm-usb", "usb://Quelmorn/QM-1?serial=0001");
    HoldJob("qm-usb");
    ScratchDir scratch;
    PtyScanner scanner({}, scratch.Path());
    ASSERT_FALSE(scanner.Path().empty());
    std::map<std::string, std::string> env = FakePrinterPort(scanner.Path(), qm::emulator::kDefaultDeviceId);
    env.merge(server_.ClientEnv());
    ToolProcess tool({"list", "--device", scanner.Path()}, env, scratch.Path());
    const RunResult r = tool.Finish(60s);
    EXPECT_EQ(r.exitCode, 8) << r.err;
    EXPECT_NE(r.err.find("LPT1: is busy"), std::string::npos) << r.err;

    server_.Client({"cancel", "-a", "qm-usb"});
    ToolProcess again({"list", "--device", scanner.Path()}, env, scratch.Path());
    const RunResult r2 = again.Finish(60s);
    EXPECT_EQ(r2.exitCode, 0) << r2.err;
    EXPECT_NE(r2.out.find("OFFICE"), std::string::npos) << r2.out;
}

bool LibCupsLoaded() {
    void* handle = dlopen("libcups.so.2", RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) dlclose(handle);
    return handle != nullptr;
}

TEST(CupsLoading, LibcupsComesWithTheFirstCheckNotAtStartUp) {
    // In a process of its own, started afresh.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const bool atStart = LibCupsLoaded();
            setenv("CUPS_SERVER", "/nonexistent/qm/cups.sock", 1);
            qm::platform::SetPrinterQueue("qm-office");
            qm::IsPrinterBusy();
            std::exit(!atStart && LibCupsLoaded() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(CupsCheck, NoServerIsNotBusy) {
    setenv("CUPS_SERVER", "/nonexistent/qm/cups.sock", 1);
    qm::platform::SetPrinterQueue("qm-office");
    EXPECT_EQ(qm::IsPrinterBusy(), 0);
    EXPECT_NE(Trace().find("no server at /nonexistent/qm/cups.sock; not busy"), std::string::npos) << Trace();
}

TEST_F(CupsCheck, ServerThatNeverAnswersIsNotBusyAfterASecond) {
    // A socket that takes the connection and the request but never answers.
    char pattern[] = "/tmp/qm-mute-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string path = std::string(pattern) + "/cups.sock";
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 8), 0);
    setenv("CUPS_SERVER", path.c_str(), 1);
    setenv(qm::platform::kPrinterEnvironment, "qm-office", 1);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(qm::IsPrinterBusy(), 0);
    const auto took = std::chrono::steady_clock::now() - start;
    // The check asks twice (size, then contents); the first request is given
    // up after a second and the second is not sent to the mute server. The
    // bound only tells a time-out from a hang.
    EXPECT_LT(took, 10s);
    EXPECT_NE(Trace().find("within the time allowed; not busy"), std::string::npos) << Trace();
    EXPECT_NE(Trace().find("cups.sock did not answer a moment ago; not busy"), std::string::npos) << Trace();
    close(listener);
    fs::remove_all(pattern);
}

}  // namespace
}  // namespace qmtest
