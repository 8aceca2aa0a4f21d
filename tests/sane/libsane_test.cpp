// The backend inside a frontend's process, through Debian's libsane (the dll
// backend), as a program with a window drives it: several starts on one
// handle, a jam then its continuation, cancel then a new scan, a second open.
#include <gtest/gtest.h>
#include <sane/sane.h>
#include <sane/saneopts.h>

#include <poll.h>
#include <signal.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "emulator/bitmap.h"
#include "frontend_support.h"

namespace {

using qm::emulator::Bitmap;
using qm::sanetest::RandomPage;
using qm::sanetest::TempFolder;

// Fixture that owns one scanner handle and the configuration folder behind it. Start must come
// first in a test, since it writes the files, initialises SANE and opens the handle that the other
// helpers use.
class LibsaneTest : public ::testing::Test {
protected:
    // The pages become p0.pbm, p1.pbm and so on, and their paths follow the words on one line:
    // "faults=jam=2" with two pages gives "emulated faults=jam=2 .../p0.pbm .../p1.pbm". Pass open
    // as false to test the opening itself.
    void Start(const std::vector<Bitmap>& pages, const std::string& words, bool open = true) {
        pages_ = pages;
        folder_.Make("etc");
        folder_.Write("etc/dll.conf", "quelmorn\n");
        std::string line = "emulated " + words;
        for (std::size_t i = 0; i < pages.size(); ++i) {
            const std::vector<std::uint8_t> pbm = qm::emulator::EncodePbm(pages[i]);
            line += " " + folder_.Write("p" + std::to_string(i) + ".pbm", std::string(pbm.begin(), pbm.end()));
        }
        folder_.Write("etc/quelmorn.conf", line + "\n");
        // The dll backend reads both variables from the environment itself, so setting them in the
        // running process works, but only before it looks for its configuration and loads a
        // backend.
        setenv("SANE_CONFIG_DIR", (folder_.Path() + "/etc").c_str(), 1);
        setenv("LD_LIBRARY_PATH", QM_SANE_BACKEND_DIR, 1);
        ASSERT_EQ(sane_init(nullptr, nullptr), SANE_STATUS_GOOD);
        // Set only once sane_init has succeeded, so that TearDown pairs sane_exit with an
        // initialisation that worked.
        initialised_ = true;
        if (open) {
            ASSERT_EQ(sane_open("quelmorn:emulated", &handle_), SANE_STATUS_GOOD);
        }
    }
    void TearDown() override {
        // The handle goes first, since sane_exit makes all handles invalid.
        if (handle_ != nullptr) sane_close(handle_);
        if (initialised_) sane_exit();
    }

    // Reads one started page whole.
    Bitmap ReadPage() {
        SANE_Parameters p{};
        EXPECT_EQ(sane_get_parameters(handle_, &p), SANE_STATUS_GOOD);
        EXPECT_EQ(p.format, SANE_FRAME_GRAY);
        EXPECT_EQ(p.depth, 1);
        Bitmap page(p.pixels_per_line, p.lines);
        std::vector<SANE_Byte> bytes;
        // The size is no multiple of a row: a 1728-pixel Lineart row takes 216 bytes, so 1000
        // bytes are four rows and 136 bytes more. Reads may thus end inside a row.
        SANE_Byte buffer[1000];
        SANE_Int got = 0;
        SANE_Status status;
        // In non-blocking mode a read may succeed with no bytes yet; got is then 0, nothing is
        // appended and the loop asks again.
        while ((status = sane_read(handle_, buffer, sizeof buffer, &got)) == SANE_STATUS_GOOD)
            bytes.insert(bytes.end(), buffer, buffer + got);
        EXPECT_EQ(status, SANE_STATUS_EOF);
        // Still this page's after its end (saned asks for them late).
        SANE_Parameters after{};
        EXPECT_EQ(sane_get_parameters(handle_, &after), SANE_STATUS_GOOD);
        EXPECT_EQ(after.pixels_per_line, p.pixels_per_line);
        EXPECT_EQ(after.lines, p.lines);
        EXPECT_EQ(bytes.size(), static_cast<std::size_t>(p.bytes_per_line) * static_cast<std::size_t>(p.lines));
        // The copy is made only when the sizes agree, which keeps memcpy inside the bitmap; a page
        // with bytes missing has already failed the check above.
        if (bytes.size() == page.Bits().size()) std::memcpy(page.Row(0), bytes.data(), bytes.size());
        return page;
    }

    void ExpectPage(std::size_t index) {
        // ASSERT leaves the helper here, so no page is read after a failed start.
        ASSERT_EQ(sane_start(handle_), SANE_STATUS_GOOD) << "page " << index + 1;
        EXPECT_TRUE(ReadPage() == pages_[index]) << "page " << index + 1;
    }

    // The index of the option `name`; -1 when there is none.
    SANE_Int OptionIndex(const char* name) {
        // In SANE, option 0 holds the number of options, itself included, so the search runs from
        // 1 to count - 1.
        SANE_Int count = 0;
        if (sane_control_option(handle_, 0, SANE_ACTION_GET_VALUE, &count, nullptr) != SANE_STATUS_GOOD) return -1;
        for (SANE_Int i = 1; i < count; ++i) {
            const SANE_Option_Descriptor* d = sane_get_option_descriptor(handle_, i);
            // A descriptor may come without a name, which strcmp must not be given.
            if (d != nullptr && d->name != nullptr && std::strcmp(d->name, name) == 0) return i;
        }
        return -1;
    }

    SANE_Status SetString(const char* name, const char* text, SANE_Int* info = nullptr) {
        // A writable copy is needed because a backend may write the value it really took back into
        // the buffer. At most 63 characters are copied into the zeroed 64, so the text stays
        // terminated.
        char value[64] = {};
        std::strncpy(value, text, sizeof value - 1);
        return sane_control_option(handle_, OptionIndex(name), SANE_ACTION_SET_VALUE, value, info);
    }
    SANE_Status SetSource(const char* source) { return SetString(SANE_NAME_SCAN_SOURCE, source); }
    // The word is taken by value, so a backend that adjusts it changes this copy and not the
    // caller's variable.
    SANE_Status SetWord(const char* name, SANE_Word word, SANE_Int* info = nullptr) {
        return sane_control_option(handle_, OptionIndex(name), SANE_ACTION_SET_VALUE, &word, info);
    }
    SANE_Word GetWord(const char* name) {
        SANE_Word word = -1;
        EXPECT_EQ(sane_control_option(handle_, OptionIndex(name), SANE_ACTION_GET_VALUE, &word, nullptr),
                  SANE_STATUS_GOOD)
            << name;
        return word;
    }
    SANE_Parameters Parameters() {
        SANE_Parameters p{};
        EXPECT_EQ(sane_get_parameters(handle_, &p), SANE_STATUS_GOOD);
        return p;
    }

    // Destroyed after TearDown has run, so the page files outlive the open handle.
    TempFolder folder_;
    std::vector<Bitmap> pages_;
    // Null means there is nothing to close; it stays so when the open is skipped or fails.
    SANE_Handle handle_ = nullptr;
    bool initialised_ = false;
};

// Neighbouring pages differ in width, height and seed, so a page that is skipped, repeated or out
// of order cannot pass for another.
std::vector<Bitmap> ThreePages() {
    return {RandomPage(1728, 200, 1), RandomPage(2048, 220, 2), RandomPage(1728, 240, 3)};
}

TEST_F(LibsaneTest, AJamThenTheNextStartGoesOnFromTheJammedSheet) {
    Start(ThreePages(), "faults=jam=2");
    ExpectPage(0);
    EXPECT_EQ(sane_start(handle_), SANE_STATUS_JAMMED);
    sane_cancel(handle_);  // as frontends do after a failed start: the jam still waits
    // Index 1 is the sheet that jammed: it is scanned again from its first row, neither lost nor
    // skipped.
    ExpectPage(1);
    ExpectPage(2);
    EXPECT_EQ(sane_start(handle_), SANE_STATUS_NO_DOCS);
}

TEST_F(LibsaneTest, ACancelledTransferStartsAgainFromItsFirstPage) {
    Start(ThreePages(), "");
    for (const char* source : {"ADF", "Document box"}) {
        ASSERT_EQ(SetSource(source), SANE_STATUS_GOOD);
        ExpectPage(0);
        // Page 1 has been read whole, yet the next start must give page 1 again: the cancel ends
        // the whole transfer, not just the page.
        sane_cancel(handle_);
        for (std::size_t i = 0; i < 3; ++i) ExpectPage(i);
        EXPECT_EQ(sane_start(handle_), SANE_STATUS_NO_DOCS) << source;
        // After the end, a start begins the transfer again.
        ExpectPage(0);
        // Ends the transfer begun by the page above, so the next round sets its source with no
        // scan under way.
        sane_cancel(handle_);
    }
}

TEST_F(LibsaneTest, ASecondOpenIsBusyAndTheFirstHandleStillScans) {
    Start(ThreePages(), "");
    SANE_Handle second = nullptr;
    EXPECT_EQ(sane_open("quelmorn:emulated", &second), SANE_STATUS_DEVICE_BUSY);
    // A refused open must leave no handle behind that the caller might use or close.
    EXPECT_EQ(second, nullptr);
    ExpectPage(0);
}

// One fault of the emulated scanner and the status it must give at the open or, when that
// succeeds, at the start. For the rows whose open fails, the start value is not looked at.
struct FaultCase {
    const char* name;
    const char* faults;
    SANE_Status open;
    SANE_Status start;  // when the open succeeds
};

class LibsaneFaultTest : public LibsaneTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(LibsaneFaultTest, MapsToTheStatusAUserUnderstands) {
    // time-scale: the 10 s reply wait takes 0.1 s.
    Start({RandomPage(1728, 100, 1)}, std::string("time-scale=100 faults=") + GetParam().faults, false);
    // When the open is meant to fail, handle_ stays null: the start below is skipped and TearDown
    // closes nothing.
    ASSERT_EQ(sane_open("quelmorn:emulated", &handle_), GetParam().open);
    if (handle_ != nullptr) {
        EXPECT_EQ(sane_start(handle_), GetParam().start);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LibsaneFaultTest,
    ::testing::Values(FaultCase{"NoDeviceId", "fail-device-id", SANE_STATUS_IO_ERROR, SANE_STATUS_GOOD},
                      FaultCase{"DoesNotOpen", "fail-open", SANE_STATUS_IO_ERROR, SANE_STATUS_GOOD},
                      FaultCase{"PrinterBusy", "busy-printer", SANE_STATUS_GOOD, SANE_STATUS_DEVICE_BUSY},
                      FaultCase{"EmptyFeeder", "empty-feeder", SANE_STATUS_GOOD, SANE_STATUS_NO_DOCS},
                      FaultCase{"NeverAnswers", "never-answer", SANE_STATUS_GOOD, SANE_STATUS_IO_ERROR}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(LibsaneTest, AStalledTransferRunsIntoTheWatchdogAndTheNextScanWorks) {
    // The library's clock runs 100 times faster: its 20 s watchdog takes 0.2 s.
    Start(ThreePages(), "faults=stall=2:1,packet=512 time-scale=100");
    ExpectPage(0);
    // The first page came through, so the error belongs to the stalled second page alone.
    EXPECT_EQ(sane_start(handle_), SANE_STATUS_IO_ERROR);
    sane_cancel(handle_);
    ExpectPage(0);  // the device is usable again (the stall hits page 2 only)
    sane_cancel(handle_);
}

// Source, mode and resolution set before a start, and the page size and depth the backend should
// then report without having scanned.
struct EstimateCase {
    const char* name;
    const char* source;
    const char* mode;
    SANE_Word resolution;  // asked for before the start
    int width, height, depth;  // estimated
};

class LibsaneEstimateTest : public LibsaneTest, public ::testing::WithParamInterface<EstimateCase> {};

TEST_P(LibsaneEstimateTest, ParametersAreEstimatedBeforeStartAndExactAfter) {
    // The first page is wider than the 1728 pixels assumed for a feeder page at 200 dpi, so an
    // estimate left standing after the start would show.
    Start({RandomPage(2048, 300, 5), RandomPage(1728, 200, 6)}, "");
    const EstimateCase& c = GetParam();
    ASSERT_EQ(SetSource(c.source), SANE_STATUS_GOOD);
    ASSERT_EQ(SetString(SANE_NAME_SCAN_MODE, c.mode), SANE_STATUS_GOOD);
    ASSERT_EQ(SetWord(SANE_NAME_SCAN_RESOLUTION, c.resolution), SANE_STATUS_GOOD);
    const SANE_Parameters before = Parameters();
    EXPECT_EQ(before.pixels_per_line, c.width);
    EXPECT_EQ(before.lines, c.height);
    EXPECT_EQ(before.depth, c.depth);
    // Gray takes one byte a pixel; Lineart packs eight pixels in a byte and rounds up, so 1728
    // pixels take 216 bytes.
    EXPECT_EQ(before.bytes_per_line, c.depth == 8 ? c.width : (c.width + 7) / 8);
    ASSERT_EQ(sane_start(handle_), SANE_STATUS_GOOD);
    // The page is 200 dpi whatever was asked: the device decides.
    EXPECT_EQ(GetWord(SANE_NAME_SCAN_RESOLUTION), 200);
    const SANE_Parameters after = Parameters();
    EXPECT_EQ(after.pixels_per_line, 2048);
    EXPECT_EQ(after.lines, 300);
    // The depth follows the mode asked for, unlike the resolution and size, which follow the page.
    EXPECT_EQ(after.depth, c.depth);
}

// The feeder estimate grows with the resolution: 1728 x 2200 at 200 dpi becomes 2592 x 3300 at
// 300. A stored file's first page is known beforehand, so its estimate is already 2048 x 300. The
// second row also shows that names are taken in any case.
INSTANTIATE_TEST_SUITE_P(
    Table, LibsaneEstimateTest,
    ::testing::Values(EstimateCase{"FeederDefaultPage", "ADF", "Lineart", 200, 1728, 2200, 1},
                      EstimateCase{"FeederDefaultPageAt300", "adf", "gray", 300, 2592, 3300, 8},
                      EstimateCase{"StoredFileFirstPage", "Document box", "Gray", 200, 2048, 300, 8}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(LibsaneTest, AStoredFileKeepsItsResolutionAndSaysSo) {
    Start(ThreePages(), "resolution=3");
    ASSERT_EQ(SetSource("Document box"), SANE_STATUS_GOOD);
    // Resolution code 3 means 600 dpi, and choosing the stored file is enough for the option to
    // show it.
    EXPECT_EQ(GetWord(SANE_NAME_SCAN_RESOLUTION), 600);
    SANE_Int info = 0;
    // A resolution from the list is accepted without error but not taken over. The info flags tell
    // the frontend that the value differs and that it should read the options again.
    ASSERT_EQ(SetWord(SANE_NAME_SCAN_RESOLUTION, 200, &info), SANE_STATUS_GOOD);
    EXPECT_NE(info & SANE_INFO_INEXACT, 0);
    EXPECT_NE(info & SANE_INFO_RELOAD_OPTIONS, 0);
    EXPECT_EQ(GetWord(SANE_NAME_SCAN_RESOLUTION), 600);
    EXPECT_EQ(SetWord(SANE_NAME_SCAN_RESOLUTION, 250), SANE_STATUS_INVAL);  // not one the device has
    ExpectPage(0);
    EXPECT_EQ(GetWord(SANE_NAME_SCAN_RESOLUTION), 600);
}

// The page is read here without ReadPage, so that each call can ask for exactly one byte.
TEST_F(LibsaneTest, ReadsOfOneByteAndOfNoneKeepThePageWhole) {
    Start(ThreePages(), "");
    ASSERT_EQ(sane_start(handle_), SANE_STATUS_GOOD);
    const SANE_Parameters p = Parameters();
    Bitmap page(p.pixels_per_line, p.lines);
    std::vector<SANE_Byte> bytes;
    SANE_Byte byte = 0;
    SANE_Int got = 0;
    SANE_Status status;
    while ((status = sane_read(handle_, &byte, 1, &got)) == SANE_STATUS_GOOD) {
        ASSERT_EQ(got, 1);
        bytes.push_back(byte);
        // A row has 216 bytes and 997 is no multiple of that, so the empty reads fall at varying
        // places in a row. The page's 43200 bytes give 43 of them.
        if (bytes.size() % 997 == 0) {
            // Nothing asked for: nothing given, and the page goes on.
            ASSERT_EQ(sane_read(handle_, &byte, 0, &got), SANE_STATUS_GOOD);
            ASSERT_EQ(got, 0);
        }
    }
    EXPECT_EQ(status, SANE_STATUS_EOF);
    // The sizes must agree before the copy below, which would otherwise run past the bitmap.
    ASSERT_EQ(bytes.size(), page.Bits().size());
    std::memcpy(page.Row(0), bytes.data(), bytes.size());
    EXPECT_TRUE(page == pages_[0]);
}

TEST_F(LibsaneTest, ReadsAfterACancelAreCancelledAndTheNextStartBeginsAgain) {
    Start(ThreePages(), "");
    ASSERT_EQ(sane_start(handle_), SANE_STATUS_GOOD);
    // Less than one 216-byte row, so the cancel comes in the middle of a page.
    SANE_Byte buffer[100];
    SANE_Int got = 0;
    ASSERT_EQ(sane_read(handle_, buffer, sizeof buffer, &got), SANE_STATUS_GOOD);
    sane_cancel(handle_);
    EXPECT_EQ(sane_read(handle_, buffer, sizeof buffer, &got), SANE_STATUS_CANCELLED);
    EXPECT_EQ(got, 0);
    // The second read shows that the cancelled state lasts until the next start and is not used up
    // by the first answer.
    EXPECT_EQ(sane_read(handle_, buffer, sizeof buffer, &got), SANE_STATUS_CANCELLED);
    for (std::size_t i = 0; i < 3; ++i) ExpectPage(i);
}

TEST_F(LibsaneTest, NonBlockingReadsFollowTheSelectFd) {
    Start(ThreePages(), "");
    // The mode and the descriptor are asked for once, before the first start, and must serve both
    // pages.
    ASSERT_EQ(sane_set_io_mode(handle_, SANE_TRUE), SANE_STATUS_GOOD);
    SANE_Int fd = -1;
    ASSERT_EQ(sane_get_select_fd(handle_, &fd), SANE_STATUS_GOOD);
    ASSERT_GE(fd, 0);
    pollfd watch{fd, POLLIN, 0};
    EXPECT_EQ(poll(&watch, 1, 0), 0) << "readable before a page";
    for (std::size_t i = 0; i < 2; ++i) {
        ASSERT_EQ(sane_start(handle_), SANE_STATUS_GOOD);
        watch.revents = 0;
        // Waits up to 5 s for the page's first data, since sane_start may return before there is
        // any.
        ASSERT_EQ(poll(&watch, 1, 5000), 1) << "page " << i + 1;
        EXPECT_TRUE(ReadPage() == pages_[i]) << "page " << i + 1;
        watch.revents = 0;
        // Once the page has been read to its end the descriptor must be quiet again, or a
        // frontend's event loop would wake with nothing to read.
        EXPECT_EQ(poll(&watch, 1, 0), 0) << "still readable after the page's end";
    }
}

// The handle a signal handler cancels.
SANE_Handle g_cancelled = nullptr;
// A signal handler gets no handle, hence the global, which must be set before the timer is armed.
// sane_cancel is the call that SANE allows from a handler.
extern "C" void CancelOnSignal(int) { sane_cancel(g_cancelled); }

struct CancelCase {
    const char* name;
    const char* words;     // the emulated scanner
    int pagesFirst;        // pages read before the start that is cancelled
    bool fromSignal;       // a signal handler cancels, else another thread
    bool scansAgain;       // the device can scan after it
};

class LibsaneCancelTest : public LibsaneTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(LibsaneCancelTest, ABlockedStartReturnsCancelledAtOnceAndTheDeviceScansAgain) {
    using Clock = std::chrono::steady_clock;
    Start(ThreePages(), GetParam().words);
    for (int i = 0; i < GetParam().pagesFirst; ++i) ExpectPage(static_cast<std::size_t>(i));
    // Atomic because the cancelling thread writes it while this thread is inside sane_start.
    std::atomic<Clock::time_point> cancelledAt{Clock::time_point::max()};
    std::thread canceller;
    struct sigaction previous {};
    if (GetParam().fromSignal) {
        g_cancelled = handle_;
        struct sigaction action {};
        action.sa_handler = CancelOnSignal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGALRM, &action, &previous);
        itimerval timer{};
        // 300000 microseconds are the same 300 ms that the thread waits. The interval stays zero,
        // so the signal comes once.
        timer.it_value.tv_usec = 300000;
        // The handler only cancels and records no time, so the moment it is due is noted in
        // advance.
        cancelledAt = Clock::now() + std::chrono::milliseconds(300);
        setitimer(ITIMER_REAL, &timer, nullptr);
    } else {
        canceller = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the start is under way
            cancelledAt = Clock::now();
            sane_cancel(handle_);
        });
    }
    const SANE_Status status = sane_start(handle_);
    const Clock::time_point returned = Clock::now();
    // The thread uses handle_, so it must be finished before the handle is used again below.
    if (canceller.joinable()) canceller.join();
    // The old handler comes back only after sane_start has returned, when the timer has done its
    // work.
    if (GetParam().fromSignal) sigaction(SIGALRM, &previous, nullptr);
    EXPECT_EQ(status, SANE_STATUS_CANCELLED);
    const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(returned - cancelledAt.load());
    EXPECT_LT(late.count(), 1000) << "sane_start returned " << late.count() << " ms after the cancel";
    SANE_Byte buffer[16];
    SANE_Int got = 0;
    EXPECT_EQ(sane_read(handle_, buffer, sizeof buffer, &got), SANE_STATUS_CANCELLED);
    if (GetParam().scansAgain) ExpectPage(0);  // a new transfer: the device is idle again
}

// The stall hits page 2, so those rows read one page first and cancel the second start. A scanner
// that never answers cannot scan afterwards either, so the last row stops at the cancelled read.
INSTANTIATE_TEST_SUITE_P(
    Points, LibsaneCancelTest,
    ::testing::Values(CancelCase{"StalledPage", "faults=stall=2:1,packet=512", 1, false, true},
                      CancelCase{"StalledPageFromASignalHandler", "faults=stall=2:1,packet=512", 1, true, true},
                      // START unanswered: the library waits 10 s (here 1 s) for the reply.
                      CancelCase{"StartWaitingForItsReply", "faults=never-answer time-scale=10", 0, false, false}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
