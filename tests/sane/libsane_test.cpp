// The backend inside a frontend's process, through Debian's libsane (the dll
// backend), as a program with a window drives it: several starts on one
// handle, a jam then its continuation, cancel then a new scan, a second open.
#include <gtest/gtest.h>
#include <sane/sane.h>
#include <sane/saneopts.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "emulator/bitmap.h"
#include "frontend_support.h"

namespace {

using qm::emulator::Bitmap;
using qm::sanetest::RandomPage;
using qm::sanetest::TempFolder;

// Drives one SANE handle from start to end. A test calls Start first, which writes the
// configuration and the pages and opens the device; ExpectPage then scans and compares one page at
// a time, and TearDown closes whatever was opened.
class LibsaneTest : public ::testing::Test {
protected:
    // The words follow "emulated" on the configuration line, before the page files. With open set
    // to false the device is left closed, for tests that check sane_open themselves.
    void Start(const std::vector<Bitmap>& pages, const std::string& words, bool open = true) {
        pages_ = pages;
        folder_.Make("etc");
        // Naming one backend keeps the others installed on the machine out of the test.
        folder_.Write("etc/dll.conf", "quelmorn\n");
        std::string line = "emulated " + words;
        for (std::size_t i = 0; i < pages.size(); ++i) {
            const std::vector<std::uint8_t> pbm = qm::emulator::EncodePbm(pages[i]);
            line += " " + folder_.Write("p" + std::to_string(i) + ".pbm", std::string(pbm.begin(), pbm.end()));
        }
        folder_.Write("etc/quelmorn.conf", line + "\n");
        // Both variables must be set before sane_init and the first open. The dll backend looks at
        // LD_LIBRARY_PATH itself when it loads a backend, so setting it in a running process still
        // works.
        setenv("SANE_CONFIG_DIR", (folder_.Path() + "/etc").c_str(), 1);
        setenv("LD_LIBRARY_PATH", QM_SANE_BACKEND_DIR, 1);
        ASSERT_EQ(sane_init(nullptr, nullptr), SANE_STATUS_GOOD);
        // Set only after success: a failed ASSERT leaves Start early, and TearDown then does not
        // call sane_exit.
        initialised_ = true;
        if (open) {
            ASSERT_EQ(sane_open("quelmorn:emulated", &handle_), SANE_STATUS_GOOD);
        }
    }
    void TearDown() override {
        // Handles have to be closed before sane_exit, and this order holds for tests that stop
        // early too.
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
        // The size is no multiple of a row on purpose of coverage: 1728 dots are 216 bytes, so a
        // full buffer ends 136 bytes into the fifth row.
        SANE_Byte buffer[1000];
        SANE_Int got = 0;
        SANE_Status status;
        while ((status = sane_read(handle_, buffer, sizeof buffer, &got)) == SANE_STATUS_GOOD)
            bytes.insert(bytes.end(), buffer, buffer + got);
        EXPECT_EQ(status, SANE_STATUS_EOF);
        // Still this page's after its end (saned asks for them late).
        SANE_Parameters after{};
        EXPECT_EQ(sane_get_parameters(handle_, &after), SANE_STATUS_GOOD);
        EXPECT_EQ(after.pixels_per_line, p.pixels_per_line);
        EXPECT_EQ(after.lines, p.lines);
        EXPECT_EQ(bytes.size(), static_cast<std::size_t>(p.bytes_per_line) * static_cast<std::size_t>(p.lines));
        // Copying only on equal sizes keeps a wrong length from writing past the bitmap. The page
        // then stays as created and the caller's comparison shows the difference.
        if (bytes.size() == page.Bits().size()) std::memcpy(page.Row(0), bytes.data(), bytes.size());
        return page;
    }

    void ExpectPage(std::size_t index) {
        // Without a successful start there is nothing to read, so ASSERT leaves before ReadPage.
        // Pages count from 0 here and from 1 in the messages.
        ASSERT_EQ(sane_start(handle_), SANE_STATUS_GOOD) << "page " << index + 1;
        EXPECT_TRUE(ReadPage() == pages_[index]) << "page " << index + 1;
    }

    // Finds the option by its name, so its position may change within the range searched. Option 0
    // is left out because SANE keeps the number of options there.
    SANE_Status SetSource(const char* source) {
        const SANE_Int count = 7;
        for (SANE_Int i = 1; i < count; ++i) {
            const SANE_Option_Descriptor* d = sane_get_option_descriptor(handle_, i);
            if (d != nullptr && d->name != nullptr && std::strcmp(d->name, SANE_NAME_SCAN_SOURCE) == 0) {
                char value[64] = {};
                // The option call takes a pointer it may write through, so the text is copied into
                // an array. The zero fill and the spare byte keep it terminated.
                std::strncpy(value, source, sizeof value - 1);
                return sane_control_option(handle_, i, SANE_ACTION_SET_VALUE, value, nullptr);
            }
        }
        return SANE_STATUS_UNSUPPORTED;
    }

    // Members are destroyed after TearDown, so the files remain until the device is closed.
    TempFolder folder_;
    std::vector<Bitmap> pages_;
    SANE_Handle handle_ = nullptr;
    bool initialised_ = false;
};

// Sizes and seeds all differ, so a page out of order or parameters kept from the page before
// cannot pass unnoticed.
std::vector<Bitmap> ThreePages() {
    return {RandomPage(1728, 200, 1), RandomPage(2048, 220, 2), RandomPage(1728, 240, 3)};
}

// The second start hits the jam, and the one after it must deliver pages_[1]. Without a jam a
// cancel goes back to pages_[0], as the next test shows.
TEST_F(LibsaneTest, AJamThenTheNextStartGoesOnFromTheJammedSheet) {
    Start(ThreePages(), "faults=jam=2");
    ExpectPage(0);
    EXPECT_EQ(sane_start(handle_), SANE_STATUS_JAMMED);
    sane_cancel(handle_);  // as frontends do after a failed start: the jam still waits
    ExpectPage(1);
    ExpectPage(2);
    EXPECT_EQ(sane_start(handle_), SANE_STATUS_NO_DOCS);
}

TEST_F(LibsaneTest, ACancelledTransferStartsAgainFromItsFirstPage) {
    Start(ThreePages(), "");
    for (const char* source : {"ADF", "Document box"}) {
        ASSERT_EQ(SetSource(source), SANE_STATUS_GOOD);
        ExpectPage(0);
        sane_cancel(handle_);
        // Page 0 was already read before the cancel, so getting all three again proves the
        // transfer was rewound and not continued.
        for (std::size_t i = 0; i < 3; ++i) ExpectPage(i);
        EXPECT_EQ(sane_start(handle_), SANE_STATUS_NO_DOCS) << source;
        // After the end, a start begins the transfer again.
        ExpectPage(0);
        sane_cancel(handle_);
    }
}

TEST_F(LibsaneTest, ASecondOpenIsBusyAndTheFirstHandleStillScans) {
    Start(ThreePages(), "");
    SANE_Handle second = nullptr;
    EXPECT_EQ(sane_open("quelmorn:emulated", &second), SANE_STATUS_DEVICE_BUSY);
    // A refused open must not hand out a handle, as the frontend would try to use or close it.
    EXPECT_EQ(second, nullptr);
    ExpectPage(0);
}

// The name becomes part of the test's name, which allows no spaces or dashes, unlike the words in
// faults.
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
    ASSERT_EQ(sane_open("quelmorn:emulated", &handle_), GetParam().open);
    // A failed open leaves handle_ null, so the start value of such a row is not used and TearDown
    // has nothing to close.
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

// The first page must arrive whole and the second start must fail instead of hanging. After the
// cancel the transfer begins anew, so the page expected next is the first one.
TEST_F(LibsaneTest, AStalledTransferRunsIntoTheWatchdogAndTheNextScanWorks) {
    // The library's clock runs 100 times faster: its 20 s watchdog takes 0.2 s.
    Start(ThreePages(), "faults=stall=2:1,packet=512 time-scale=100");
    ExpectPage(0);
    EXPECT_EQ(sane_start(handle_), SANE_STATUS_IO_ERROR);
    sane_cancel(handle_);
    ExpectPage(0);  // the device is usable again (the stall hits page 2 only)
    sane_cancel(handle_);
}

}  // namespace
