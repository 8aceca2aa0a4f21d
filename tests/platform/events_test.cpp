/*
 * Exercises Win32 events and critical sections, on one thread and across several. Most event tests
 * use a zero time-out, which turns WaitForSingleObject into a query of the state that returns at
 * once. The threaded tests start a waiter, pause briefly so that it can reach its wait, then act
 * and join it before reading the result. Handles and events are kept apart throughout: several
 * handles may lead to one event, which lasts while a handle or a running wait needs it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "quelmorn/platform.h"

using namespace qm::win32;  // the Win32 calls, as <windows.h> gives them

namespace {

// Enough for another thread to reach its wait; never a time-out under test.
void LetOtherThreadRun() {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TEST(Events, AutoResetReleasesOneWaitPerSet) {
    // The second argument chooses manual reset and the third the starting state, so this event
    // resets itself and starts out set.
    HANDLE h = CreateEventA(nullptr, 0, 1, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(h));
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(CloseHandle(h));
}

TEST(Events, ManualResetStaysSetUntilReset) {
    HANDLE h = CreateEventA(nullptr, 1, 0, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(h));
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
    // A wait does not consume a manual-reset event, so the second one succeeds too.
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ResetEvent(h));
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(CloseHandle(h));
}

TEST(Events, WaitTimesOutAfterRoughlyTheTimeGiven) {
    HANDLE h = CreateEventA(nullptr, 0, 0, nullptr);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(h, 30), WAIT_TIMEOUT);
    // Only the lower bound is checked, since a busy machine may wake the thread much later.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
    CloseHandle(h);
}

TEST(Events, SetFromAnotherThreadEndsAnInfiniteWait) {
    HANDLE h = CreateEventA(nullptr, 0, 0, nullptr);
    // Starts as a failure, so the final check cannot pass unless the thread stored a result.
    std::atomic<DWORD> result{WAIT_FAILED};
    std::thread waiter([&] { result = WaitForSingleObject(h, INFINITE); });
    // If the waiter is slower than this pause, the event simply stays set until it arrives, and
    // the test still holds.
    LetOtherThreadRun();
    EXPECT_TRUE(SetEvent(h));
    waiter.join();
    EXPECT_EQ(result.load(), WAIT_OBJECT_0);
    CloseHandle(h);
}

TEST(Events, AutoResetSetWakesExactlyOneOfTwoWaiters) {
    HANDLE h = CreateEventA(nullptr, 0, 0, nullptr);
    std::atomic<int> woken{0};
    auto wait = [&] {
        // The thread that is not released has to give up by itself, or join would block for good.
        // One set event must end in a count of 1, not 2.
        if (WaitForSingleObject(h, 300) == WAIT_OBJECT_0) {
            ++woken;
        }
    };
    std::thread a(wait), b(wait);
    LetOtherThreadRun();
    SetEvent(h);
    a.join();
    b.join();
    EXPECT_EQ(woken.load(), 1);
    CloseHandle(h);
}

// The name leads to the event and each call adds a handle to it. Setting it through one handle is
// therefore seen through the other, while a different name gets an event of its own.
TEST(Events, SameNameGivesAnotherHandleToTheSameEvent) {
    HANDLE first = CreateEventA(nullptr, 1, 0, "qm test shared event");
    HANDLE second = CreateEventA(nullptr, 1, 0, "qm test shared event");
    HANDLE other = CreateEventA(nullptr, 1, 0, "qm test other event");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_TRUE(SetEvent(first));
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(other, 0), WAIT_TIMEOUT);
    // Closing one handle leaves the event to the other.
    EXPECT_TRUE(CloseHandle(first));
    EXPECT_TRUE(ResetEvent(second));
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_TIMEOUT);
    CloseHandle(second);
    CloseHandle(other);
}

TEST(Events, NamedEventIsNewOnceAllItsHandlesAreClosed) {
    HANDLE first = CreateEventA(nullptr, 1, 0, "End Event");
    SetEvent(first);
    CloseHandle(first);
    HANDLE again = CreateEventA(nullptr, 1, 0, "End Event");
    // The old event was left set. Timing out here shows that the name gave a fresh one and not the
    // old state.
    EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_TIMEOUT);
    CloseHandle(again);
}

TEST(Events, UnnamedEventsAreDistinct) {
    HANDLE a = CreateEventA(nullptr, 1, 0, nullptr);
    HANDLE b = CreateEventA(nullptr, 1, 0, nullptr);
    SetEvent(a);
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
    CloseHandle(a);
    CloseHandle(b);
}

TEST(Events, HandlesAreNeverNullNorInvalidAndNeverReused) {
    HANDLE a = CreateEventA(nullptr, 1, 0, nullptr);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    CloseHandle(a);
    HANDLE b = CreateEventA(nullptr, 1, 0, nullptr);
    EXPECT_NE(a, b);
    // Because the value is not handed out again, a stale handle fails. If it were reused, this
    // wait would act on the event behind b.
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_FAILED);
    CloseHandle(b);
}

// Holds a function and not a finished handle, so the handle is made while the test runs and not
// when the cases are registered.
struct BadHandleCase {
    const char* what;
    HANDLE (*make)();
};

void PrintTo(const BadHandleCase& c, std::ostream* os) {
    *os << c.what;
}

// The event is set and needs a manual reset. A wait that still reached it would succeed, and so
// could not be mistaken for the failure the tests expect.
HANDLE ClosedEvent() {
    HANDLE h = CreateEventA(nullptr, 1, 1, nullptr);
    CloseHandle(h);
    return h;
}

class BadEventHandle : public ::testing::TestWithParam<BadHandleCase> {};

TEST_P(BadEventHandle, FailsCleanly) {
    HANDLE h = GetParam().make();
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
    // A bad handle has to be refused before any waiting starts, or this call would hang the test
    // run.
    EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_FAILED);
    EXPECT_FALSE(SetEvent(h));
    EXPECT_FALSE(ResetEvent(h));
}

INSTANTIATE_TEST_SUITE_P(
    Events, BadEventHandle,
    ::testing::Values(
        BadHandleCase{"null", [] { return HANDLE{nullptr}; }},
        BadHandleCase{"invalid", [] { return INVALID_HANDLE_VALUE; }},
        BadHandleCase{"made_up", [] { return reinterpret_cast<HANDLE>(std::uintptr_t{0x5a5a5a5}); }},
        BadHandleCase{"closed", ClosedEvent},
        BadHandleCase{"window", [] { return qm::platform::CreateMessageWindow(); }},
        BadHandleCase{"memory", [] { return GlobalAlloc(GHND, 8); }}),
    [](const auto& tp) { return std::string(tp.param.what); });

// CloseHandle must refuse windows and memory blocks without harming them: the window still exists
// afterwards and the block still has its 4 bytes.
TEST(Events, CloseHandleFailsForUnknownAndNonKernelHandles) {
    EXPECT_FALSE(CloseHandle(nullptr));
    EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
    EXPECT_FALSE(CloseHandle(ClosedEvent()));
    HWND window = qm::platform::CreateMessageWindow();
    EXPECT_FALSE(CloseHandle(window));
    EXPECT_TRUE(IsWindow(window));
    DestroyWindow(window);
    HGLOBAL block = GlobalAlloc(GHND, 4);
    EXPECT_FALSE(CloseHandle(block));
    EXPECT_EQ(GlobalSize(block), 4u);
    GlobalFree(block);
}

// The running wait must not depend on the handle it was started with. That handle is closed in the
// middle of the wait, and setting the event through the second one still ends it.
TEST(Events, ClosingAHandleDuringAWaitKeepsTheEventAlive) {
    HANDLE waited = CreateEventA(nullptr, 0, 0, "qm test close during wait");
    HANDLE other = CreateEventA(nullptr, 0, 0, "qm test close during wait");
    std::atomic<DWORD> result{WAIT_FAILED};
    std::thread waiter([&] { result = WaitForSingleObject(waited, INFINITE); });
    LetOtherThreadRun();
    EXPECT_TRUE(CloseHandle(waited));
    EXPECT_TRUE(SetEvent(other));
    waiter.join();
    EXPECT_EQ(result.load(), WAIT_OBJECT_0);
    CloseHandle(other);
}

// With its only handle closed, nothing can set the event any more. The wait neither fails early
// nor touches freed memory, but runs its full 200 ms.
TEST(Events, ClosingTheOnlyHandleDuringATimedWaitEndsInTimeOut) {
    HANDLE h = CreateEventA(nullptr, 0, 0, nullptr);
    std::atomic<DWORD> result{WAIT_FAILED};
    std::thread waiter([&] { result = WaitForSingleObject(h, 200); });
    LetOtherThreadRun();
    EXPECT_TRUE(CloseHandle(h));
    waiter.join();
    EXPECT_EQ(result.load(), WAIT_TIMEOUT);
}

TEST(CriticalSections, OwnerMayEnterAgainOthersWaitForTheLastLeave) {
    CRITICAL_SECTION cs{};
    InitializeCriticalSection(&cs);
    ASSERT_NE(cs.impl, nullptr);
    EnterCriticalSection(&cs);
    EnterCriticalSection(&cs);  // recursive: must not deadlock
    std::atomic<bool> entered{false};
    std::thread other([&] {
        EnterCriticalSection(&cs);
        entered = true;
        LeaveCriticalSection(&cs);
    });
    LetOtherThreadRun();
    EXPECT_FALSE(entered.load());
    LeaveCriticalSection(&cs);
    LetOtherThreadRun();
    // Two enters need two leaves. After the first leave the section still belongs to this thread,
    // so the other one must still be waiting.
    EXPECT_FALSE(entered.load());
    LeaveCriticalSection(&cs);
    other.join();
    EXPECT_TRUE(entered.load());
    DeleteCriticalSection(&cs);
}

// Deleting clears impl, and the calls that follow on the cleared section do nothing. A second
// delete is accepted as well, and initializing makes the section usable again.
TEST(CriticalSections, DeletedSectionIsInertAndCanBeMadeAgain) {
    CRITICAL_SECTION cs{};
    InitializeCriticalSection(&cs);
    DeleteCriticalSection(&cs);
    EXPECT_EQ(cs.impl, nullptr);
    EnterCriticalSection(&cs);
    LeaveCriticalSection(&cs);
    DeleteCriticalSection(&cs);
    EXPECT_EQ(cs.impl, nullptr);
    InitializeCriticalSection(&cs);
    EXPECT_NE(cs.impl, nullptr);
    EnterCriticalSection(&cs);
    LeaveCriticalSection(&cs);
    DeleteCriticalSection(&cs);
}

}  // namespace
