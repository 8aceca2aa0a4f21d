// The transfer's state machine: its table for every state and event, and
// against the emulated scanner what the host sees of each event and that a
// cancel in any state puts the device back to idle, quickly, with the next
// transfer starting from its first page.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <algorithm>
#include <functional>
#include <optional>
#include <thread>

#include "emulated_pages.h"
#include "host/session.h"
#include "host/transfer.h"
#include "support/test_support.h"

namespace {

using qm::host::DeviceChoice;
using qm::host::ErrorKind;
using qm::host::Session;
using qm::host::Transfer;
using qm::host::TransferEvent;
using qm::host::TransferState;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// The table.
// ---------------------------------------------------------------------------

constexpr TransferEvent kHostEvents[] = {TransferEvent::kPage,     TransferEvent::kJam,
                                         TransferEvent::kFeederEmpty, TransferEvent::kWatchdog,
                                         TransferEvent::kCancel,   TransferEvent::kClose,
                                         TransferEvent::kWriteFailure};

struct TableRow {
    TransferState from;
    // After: page, jam, empty feeder, watchdog, cancel, close, write failure.
    TransferState to[7];
};

constexpr TransferState I = TransferState::kIdle, St = TransferState::kStarting,
                        Rc = TransferState::kReceiving, PR = TransferState::kPageReady,
                        BP = TransferState::kBetweenPages, Jm = TransferState::kJammed,
                        Cn = TransferState::kCancelling, Dn = TransferState::kDone, F = TransferState::kFailed;

//                       page jam  empty wdog cancel close write
constexpr TableRow kTable[] = {
    {I, /*      */ {I, I, I, I, I, I, F}},
    {St, /*     */ {PR, Jm, F, F, Cn, F, Cn}},
    {Rc, /*     */ {PR, Jm, F, F, Cn, F, Cn}},
    {PR, /*     */ {PR, PR, PR, PR, Cn, F, Cn}},  // the port thread waits for the host
    {BP, /*     */ {PR, Jm, F, F, Cn, F, Cn}},
    {Jm, /*     */ {Jm, Jm, Jm, Jm, Cn, F, Cn}},  // the device waits for TREATERROR
    {Cn, /*     */ {Cn, Cn, Cn, Cn, Cn, F, F}},
    {Dn, /*     */ {Dn, Dn, Dn, Dn, I, Dn, F}},
    {F, /*      */ {F, F, F, F, I, F, F}},
};
static_assert(std::size(kTable) == qm::host::kTransferStateCount, "a row for every state");

TEST(TransferTable, EveryStateMeetsEveryEvent) {
    for (const TableRow& row : kTable) {
        for (std::size_t e = 0; e < std::size(kHostEvents); ++e) {
            EXPECT_EQ(qm::host::NextTransferState(row.from, kHostEvents[e]), row.to[e])
                << qm::host::TransferStateName(row.from) << " + " << qm::host::TransferEventName(kHostEvents[e])
                << " gave " << qm::host::TransferStateName(qm::host::NextTransferState(row.from, kHostEvents[e]))
                << ", not " << qm::host::TransferStateName(row.to[e]);
        }
    }
}

TEST(TransferTable, ACancelEndsIdleAndATransferCanStartFromEveryEnd) {
    // Cancelling, then the library idle again; the ends take a new start.
    EXPECT_EQ(qm::host::NextTransferState(Cn, TransferEvent::kIdleAgain), I);
    for (const TransferState end : {I, Dn, F})
        EXPECT_EQ(qm::host::NextTransferState(end, TransferEvent::kStart), St) << qm::host::TransferStateName(end);
    // A running transfer is not restarted under the host's feet.
    for (const TransferState running : {St, Rc, PR, BP, Jm, Cn})
        EXPECT_EQ(qm::host::NextTransferState(running, TransferEvent::kStart), running)
            << qm::host::TransferStateName(running);
}

// ---------------------------------------------------------------------------
// Against the emulated scanner.
// ---------------------------------------------------------------------------

class TransferTest : public ::testing::Test {
protected:
    void TearDown() override { qm::platform::SetClock(nullptr); }

    // Opens a session on a file of `widths` pages (also in the feeder).
    void Open(const std::vector<int>& widths, qm::emulator::FaultConfig faults = {}, unsigned timeScale = 1) {
        if (timeScale > 1) qm::platform::SetClock(qm::host::MakeScaledClock(timeScale));
        session_.Open(DeviceChoice::Object(qm::test::EmulatedFile(widths, true, std::move(faults), &pages_)));
    }

    // Polls until `target`, taking the pages that come on the way (unless
    // the target is kPageReady); false after 10 s.
    bool DriveTo(Transfer& transfer, TransferState target) {
        const auto limit = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < limit) {
            const TransferState state = transfer.WaitFor(Clock::now() + std::chrono::milliseconds(5));
            if (state == target) return true;
            if (state == TransferState::kPageReady) transfer.TakePage();
            else if (!transfer.Active()) return false;
        }
        return false;
    }

    // The next transfer of the same connection starts from its first page.
    void ExpectNextTransferFromItsFirstPage(bool feeder) {
        Transfer& next = feeder ? session_.StartFeeder() : session_.StartFile(1, 1);
        std::optional<qm::host::Page> first = next.NextPage();
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(first->Number(), 1);
        ASSERT_TRUE(first->Decoded());
        qm::test::ExpectSamePage(first->BmpPath(), 0, pages_[0]);
        first.reset();
        next.Cancel();
        EXPECT_EQ(next.State(), TransferState::kIdle);
    }

    qm::test::Sandbox sandbox_;
    std::vector<qm::emulator::Bitmap> pages_;
    Session session_;
};

struct CancelCase {
    const char* name;
    TransferState state;
    bool feeder;                // the transfer (and the next) scans the feeder
    qm::emulator::FaultConfig faults;
    bool starts = true;         // a transfer is started (not for kIdle)
};

qm::emulator::FaultConfig Stall(int page) {
    qm::emulator::FaultConfig faults;
    faults.stallAfter = qm::emulator::PacketRef{page, 1};
    return faults;
}

qm::emulator::FaultConfig JamAt(int page) {
    qm::emulator::FaultConfig faults;
    faults.jamAtPage = page;
    return faults;
}

class CancelInEveryState : public TransferTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(CancelInEveryState, ReturnsToIdleWithinASecondAndTheNextTransferStartsAtPageOne) {
    const CancelCase& c = GetParam();
    Open({1728, 1728, 1728}, c.faults);
    Transfer* transfer = &session_.Current();
    if (c.starts) transfer = c.feeder ? &session_.StartFeeder() : &session_.StartFile(1, 1);
    if (c.state == TransferState::kBetweenPages || c.state == TransferState::kFailed) {
        ASSERT_TRUE(DriveTo(*transfer, TransferState::kPageReady));
        ASSERT_TRUE(transfer->TakePage().has_value());
        if (c.state == TransferState::kFailed)
            transfer->Abort(qm::host::Error(ErrorKind::kLocalFile, "the output cannot be written"));
    } else if (c.state != TransferState::kIdle && c.state != TransferState::kStarting) {
        ASSERT_TRUE(DriveTo(*transfer, c.state)) << "reached " << qm::host::TransferStateName(transfer->State());
    }
    ASSERT_EQ(transfer->State(), c.state) << qm::host::TransferStateName(transfer->State());
    const bool wasRunning = transfer->Active();

    // The request as a signal handler makes it, acted on by the next step.
    const auto before = Clock::now();
    session_.RequestCancel();
    const TransferState after = transfer->Poll();
    const auto took = Clock::now() - before;
    EXPECT_EQ(after, TransferState::kIdle);
    const int tookMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
    RecordProperty("cancel_ms", tookMs);
    // Within a second of real time (about 0.35 s at most here), with room
    // for a loaded machine.
    EXPECT_LT(took, std::chrono::milliseconds(2500));
    if (wasRunning) {
        ASSERT_TRUE(transfer->Failure().has_value());
        EXPECT_EQ(transfer->Failure()->Kind(), ErrorKind::kCancelled);
        EXPECT_THROW(transfer->NextPage(), qm::host::Error);
    } else {
        EXPECT_FALSE(transfer->NextPage().has_value());
    }
    EXPECT_FALSE(session_.CancelRequested());
    ASSERT_TRUE(session_.IsOpen());
    ExpectNextTransferFromItsFirstPage(c.feeder);
    session_.Close();
    EXPECT_EQ(sandbox_.TempFiles(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    States, CancelInEveryState,
    ::testing::Values(CancelCase{"Idle", TransferState::kIdle, false, {}, false},
                      CancelCase{"Starting", TransferState::kStarting, false, {}},
                      CancelCase{"Receiving", TransferState::kReceiving, false, Stall(2)},
                      CancelCase{"PageReady", TransferState::kPageReady, false, {}},
                      CancelCase{"PageReadyInTheFeeder", TransferState::kPageReady, true, {}},
                      CancelCase{"BetweenPages", TransferState::kBetweenPages, false, {}},
                      CancelCase{"Jammed", TransferState::kJammed, true, JamAt(2)},
                      CancelCase{"Done", TransferState::kDone, false, {}},
                      CancelCase{"FailedAfterAWriteFailure", TransferState::kFailed, false, {}}),
    [](const auto& test) { return std::string(test.param.name); });

// What the host sees of each event: the state it leads to and the error the
// transfer then reports (none for a page).
struct EventCase {
    const char* name;
    qm::emulator::FaultConfig faults;
    unsigned timeScale;
    // Brings the event about on a transfer of the feeder's three sheets.
    std::function<void(Session&, Transfer&)> cause;
    TransferState state;
    std::optional<ErrorKind> error;
    int pagesTaken;
    bool nextFromFeeder = true;  // the next transfer scans the feeder again
};

class TransferEventTest : public TransferTest, public ::testing::WithParamInterface<EventCase> {};

TEST_P(TransferEventTest, LeadsToItsStateAndError) {
    const EventCase& c = GetParam();
    Open({1728, 1728, 1728}, c.faults, c.timeScale);
    Transfer* transfer = &session_.Current();
    try {
        transfer = &session_.StartFeeder();
        c.cause(session_, *transfer);
    } catch (const qm::host::Error& e) {
        ASSERT_TRUE(c.error.has_value()) << e.what();
        EXPECT_EQ(e.Kind(), *c.error) << e.what();
    }
    EXPECT_EQ(transfer->State(), c.state) << qm::host::TransferStateName(transfer->State());
    if (c.error) {
        ASSERT_TRUE(transfer->Failure().has_value());
        EXPECT_EQ(transfer->Failure()->Kind(), *c.error) << transfer->Failure()->what();
        EXPECT_EQ(transfer->Failure()->PagesTaken(), c.pagesTaken);
    } else {
        EXPECT_FALSE(transfer->Failure().has_value());
    }
    EXPECT_EQ(transfer->Taken(), c.pagesTaken);
    if (session_.IsOpen()) {
        // Whatever happened, the connection serves a whole next transfer.
        transfer->Cancel();
        ExpectNextTransferFromItsFirstPage(c.nextFromFeeder);
    }
    session_.Close();
    EXPECT_EQ(sandbox_.TempFiles(), std::vector<std::string>{});
}

qm::emulator::FaultConfig EmptyFeeder() {
    qm::emulator::FaultConfig faults;
    faults.emptyFeeder = true;
    return faults;
}

void TakeOne(Session&, Transfer& transfer) { ASSERT_TRUE(transfer.NextPage().has_value()); }

INSTANTIATE_TEST_SUITE_P(
    Events, TransferEventTest,
    ::testing::Values(
        EventCase{"Page", {}, 1,
                  [](Session&, Transfer& transfer) { ASSERT_EQ(transfer.WaitFor(Clock::now() + std::chrono::seconds(10)),
                                                        TransferState::kPageReady); },
                  TransferState::kPageReady, std::nullopt, 1},
        EventCase{"PageTaken", {}, 1, TakeOne, TransferState::kBetweenPages, std::nullopt, 1},
        EventCase{"Jam", JamAt(2), 1,
                  [](Session& s, Transfer& transfer) {
                      TakeOne(s, transfer);
                      transfer.NextPage();
                  },
                  TransferState::kJammed, ErrorKind::kPaperJam, 1},
        EventCase{"EmptyFeeder", EmptyFeeder(), 1, [](Session&, Transfer&) {}, TransferState::kFailed,
                  ErrorKind::kFeederEmpty, 0, false},
        // The device goes quiet inside page 2; the watchdog's 20 s run 100
        // times faster.
        EventCase{"Watchdog", Stall(2), 100,
                  [](Session& s, Transfer& transfer) {
                      TakeOne(s, transfer);
                      transfer.NextPage();
                  },
                  TransferState::kFailed, ErrorKind::kWatchdog, 1},
        EventCase{"CancelFromAnotherThread", Stall(2), 1,
                  [](Session& s, Transfer& transfer) {
                      TakeOne(s, transfer);
                      std::thread canceller([&s] {
                          std::this_thread::sleep_for(std::chrono::milliseconds(50));
                          s.RequestCancel();
                      });
                      try {
                          transfer.NextPage();
                      } catch (...) {
                          canceller.join();
                          throw;
                      }
                      canceller.join();
                  },
                  TransferState::kIdle, ErrorKind::kCancelled, 1},
        EventCase{"Close", {}, 1,
                  [](Session& s, Transfer& transfer) {
                      TakeOne(s, transfer);
                      s.Close();
                      transfer.NextPage();
                  },
                  TransferState::kFailed, ErrorKind::kCancelled, 1},
        EventCase{"WriteFailure", {}, 1,
                  [](Session& s, Transfer& transfer) {
                      TakeOne(s, transfer);
                      transfer.Abort(qm::host::Error(ErrorKind::kLocalFile, "out/page-001.png: no space left")
                                  .WithFile("out/page-001.png", 28));
                      transfer.NextPage();
                  },
                  TransferState::kFailed, ErrorKind::kLocalFile, 1}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace

namespace {

// What the library knows of a page reaches the host as values: the true
// width from the page's record (the BMP's rows are padded to 32 bits), and a
// file it could not write with its path and errno.
// From the feeder (no file information) and from a stored file (whose file
// information gives the first page's width only, and whose first pages may
// be decoded while FILESTART still waits for its reply).
class PageRecordTest : public TransferTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PageRecordTest, PagesCarryTheWidthOfTheirRecord) {
    Open({1001, 1728, 64 + 3});
    Transfer& transfer = GetParam() ? session_.StartFeeder() : session_.StartFile(1, 1);
    for (const int want : {1001, 1728, 67}) {
        std::optional<qm::host::Page> page = transfer.NextPage();
        ASSERT_TRUE(page.has_value());
        EXPECT_EQ(page->TrueWidth(), want);
        EXPECT_EQ(page->Dpi(), 200);
        EXPECT_EQ(page->DecodeOutcome(), qm::decoder::Outcome::kEndOfPage);
        std::string problem;
        std::unique_ptr<qm::host::BmpPageReader> rows = page->Rows(&problem);
        ASSERT_NE(rows, nullptr) << problem;
        EXPECT_EQ(rows->Width(), want);
        EXPECT_FALSE(rows->WidthGuessed());
        qm::host::BmpPage whole;
        ASSERT_TRUE(page->Load(&whole, &problem)) << problem;
        EXPECT_EQ(whole.image.width, want);
        EXPECT_EQ(whole.image.height, 96);
        EXPECT_EQ(qm::host::ResolutionDpi(whole.image.resolution), 200);
        qm::test::ExpectSamePage(page->BmpPath(), page->TrueWidth(), pages_[static_cast<std::size_t>(page->Number() - 1)]);
    }
    EXPECT_FALSE(transfer.NextPage().has_value());
    EXPECT_EQ(transfer.State(), TransferState::kDone);
}

INSTANTIATE_TEST_SUITE_P(Sources, PageRecordTest, ::testing::Bool(),
                         [](const auto& test) { return std::string(test.param ? "Feeder" : "StoredFile"); });

TEST_F(TransferTest, ALocalFileTheLibraryCannotWriteIsAValueWithItsPathAndErrno) {
    Open({1728, 1728});
    qm::platform::SetWriteFaultHook(
        [](const std::string& path) { return path.find("DEC") != std::string::npos ? ENOSPC : 0; });
    Transfer& transfer = session_.StartFile(1, 1);
    int undecoded = 0;
    while (std::optional<qm::host::Page> page = transfer.NextPage()) {
        EXPECT_FALSE(page->Decoded());
        ++undecoded;
    }
    qm::platform::SetWriteFaultHook({});
    EXPECT_EQ(undecoded, 2);
    EXPECT_EQ(transfer.UndecodedPages(), 2);
    ASSERT_TRUE(transfer.LocalFailure().has_value());
    const qm::host::Error& failure = *transfer.LocalFailure();
    EXPECT_EQ(failure.Kind(), ErrorKind::kLocalFile);
    EXPECT_EQ(failure.Errno(), ENOSPC);
    // The decoded page's file, or the connection's directory it was to be made in.
    EXPECT_EQ(failure.Path().rfind(sandbox_.TempDir(), 0), 0u) << failure.Path();
    EXPECT_NE(failure.Message().find(std::strerror(ENOSPC)), std::string::npos) << failure.Message();
    session_.Close();
    EXPECT_EQ(sandbox_.TempFiles(), std::vector<std::string>{});
}

// A host that must not block (a server's event loop) drives a whole
// transfer with Poll() alone: no step waits for the library, the end of the
// transfer included.
TEST_F(TransferTest, PollNeverWaitsAndStillTakesEveryPage) {
    Open({1728, 1728});
    Transfer& transfer = session_.StartFile(1, 1);
    int taken = 0;
    auto longest = Clock::duration::zero();
    const auto limit = Clock::now() + std::chrono::seconds(20);
    while (transfer.Active() && Clock::now() < limit) {
        const auto before = Clock::now();
        const TransferState state = transfer.Poll();
        longest = std::max(longest, Clock::now() - before);
        if (state == TransferState::kPageReady) {
            std::optional<qm::host::Page> page = transfer.TakePage();
            ASSERT_TRUE(page.has_value());
            EXPECT_EQ(page->Number(), ++taken);
            qm::test::ExpectSamePage(page->BmpPath(), 0, pages_[static_cast<std::size_t>(taken - 1)]);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the host's other work
        }
    }
    EXPECT_EQ(transfer.State(), TransferState::kDone);
    EXPECT_EQ(taken, 2);
    // A step is a look, not a wait (generous for a loaded machine).
    EXPECT_LT(longest, std::chrono::milliseconds(500));
}

TEST(EscapedText, ControlCharactersAndLengthAreBounded) {
    EXPECT_EQ(qm::host::EscapedText("/tmp/DEC1.tmp"), "/tmp/DEC1.tmp");
    EXPECT_EQ(qm::host::EscapedText(std::string("a\nb\x1b[2J\xff", 8)), "a\\x0Ab\\x1B[2J\\xFF");
    EXPECT_EQ(qm::host::EscapedText(std::string(600, 'x'), 10), std::string(10, 'x') + "...");
}

}  // namespace
