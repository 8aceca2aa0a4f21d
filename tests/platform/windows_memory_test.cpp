/*
 * Checks two groups of Win32-style calls: message windows used as queues between threads, and
 * global memory blocks reached through handles. Messages go in through PostMessageA and come out
 * through GetMessageTimeout, which returns false when the time runs out or the window is gone. A
 * block is allocated, locked to get a pointer, unlocked and freed. Both groups are also given
 * stale, made-up and foreign handles, which must be refused without touching the object behind
 * them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <thread>

#include "quelmorn/platform.h"

using namespace qm::win32;  // the Win32 calls, as <windows.h> gives them

namespace {

using qm::platform::CreateMessageWindow;
using qm::platform::GetMessageTimeout;

TEST(MessageWindows, MessagesComeOutInTheOrderPosted) {
    HWND w = CreateMessageWindow();
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(IsWindow(w));
    for (UINT i = 0; i < 5; ++i) {
        // Each message carries its own values, so a swap or a mixed-up field shows: for i = 3 they
        // are WM_USER + 3, 30 and -3. The cast comes before the minus because negating an unsigned
        // 3 would wrap to a large positive number.
        ASSERT_TRUE(PostMessageA(w, WM_USER + i, i * 10, -static_cast<LPARAM>(i)));
    }
    for (UINT i = 0; i < 5; ++i) {
        MSG msg{};
        ASSERT_TRUE(GetMessageTimeout(w, &msg, 0));
        EXPECT_EQ(msg.hwnd, w);
        EXPECT_EQ(msg.message, WM_USER + i);
        EXPECT_EQ(msg.wParam, i * 10);
        EXPECT_EQ(msg.lParam, -static_cast<LPARAM>(i));
    }
    MSG msg{};
    // A time-out of 0 only polls, so this confirms that the five reads emptied the queue.
    EXPECT_FALSE(GetMessageTimeout(w, &msg, 0));
    DestroyWindow(w);
}

TEST(MessageWindows, WindowsHaveSeparateQueues) {
    HWND a = CreateMessageWindow();
    HWND b = CreateMessageWindow();
    PostMessageA(a, WM_CLOSE, 0, 0);
    MSG msg{};
    // The window without a message is asked first; with a shared queue it would receive the other
    // one's WM_CLOSE.
    EXPECT_FALSE(GetMessageTimeout(b, &msg, 0));
    EXPECT_TRUE(GetMessageTimeout(a, &msg, 0));
    DestroyWindow(a);
    DestroyWindow(b);
}

TEST(MessageWindows, EmptyQueueTimesOut) {
    HWND w = CreateMessageWindow();
    MSG msg{};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(GetMessageTimeout(w, &msg, 30));
    // Only the lower bound is checked, since a busy machine may wake the thread late.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
    DestroyWindow(w);
}

TEST(MessageWindows, MessageFromAnotherThreadEndsAnInfiniteWait) {
    HWND w = CreateMessageWindow();
    std::thread poster([w] {
        // Gives the main thread time to start waiting, so the post has to wake it and not merely
        // be found in the queue.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        PostMessageA(w, WM_USER + 26, 1, 5000);
    });
    MSG msg{};
    EXPECT_TRUE(GetMessageTimeout(w, &msg, INFINITE));
    EXPECT_EQ(msg.message, WM_USER + 26);
    EXPECT_EQ(msg.lParam, 5000);
    // Joined before the window is destroyed, so the poster has finished with the handle by then.
    poster.join();
    DestroyWindow(w);
}

TEST(MessageWindows, DestroyedWindowRefusesPostsAndWakesItsReader) {
    HWND w = CreateMessageWindow();
    PostMessageA(w, WM_USER, 0, 0);
    // -1 means that the reader has not returned yet, 0 that it woke without a message and 1 that
    // it received one.
    std::atomic<int> result{-1};
    HWND idle = CreateMessageWindow();
    std::thread reader([&] {
        MSG msg{};
        result = GetMessageTimeout(idle, &msg, INFINITE) ? 1 : 0;
    });
    // Lets the reader reach its endless wait, so that DestroyWindow is what ends it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(DestroyWindow(idle));
    reader.join();
    EXPECT_EQ(result.load(), 0);

    EXPECT_TRUE(DestroyWindow(w));
    EXPECT_FALSE(IsWindow(w));
    EXPECT_FALSE(PostMessageA(w, WM_USER, 0, 0));
    MSG msg{};
    // The message posted at the start was never read; it goes with the window and is not delivered
    // afterwards.
    EXPECT_FALSE(GetMessageTimeout(w, &msg, 0));
    EXPECT_FALSE(DestroyWindow(w));
}

TEST(MessageWindows, AFullQueueRefusesPostsUntilItIsRead) {
    HWND w = CreateMessageWindow();
    int accepted = 0;
    // PostMessageA returns 1 or 0, so the sum counts the accepted posts: 10000 of the 20000.
    // lParam records the order of posting.
    for (int i = 0; i < 20000; ++i) accepted += PostMessageA(w, WM_USER, 0, i);
    EXPECT_EQ(accepted, 10000);
    MSG m{};
    ASSERT_TRUE(GetMessageTimeout(w, &m, 0));
    EXPECT_EQ(m.lParam, 0);  // the oldest stays first
    // One read frees exactly one place, so this post fits and the next is refused.
    EXPECT_TRUE(PostMessageA(w, WM_USER, 0, 1));
    EXPECT_FALSE(PostMessageA(w, WM_USER, 0, 2));
    DestroyWindow(w);
}

TEST(MessageWindows, UnknownWindowsAndOtherHandlesAreRefused) {
    HANDLE event = CreateEventA(nullptr, 1, 0, nullptr);
    // Covers a null handle, the invalid marker, a number that was never handed out, and a live
    // handle of another kind.
    const HWND bad[] = {nullptr, INVALID_HANDLE_VALUE, reinterpret_cast<HWND>(std::uintptr_t{0x777777}),
                        event};
    for (HWND w : bad) {
        MSG msg{};
        EXPECT_FALSE(IsWindow(w));
        EXPECT_FALSE(PostMessageA(w, WM_USER, 0, 0));
        EXPECT_FALSE(GetMessageTimeout(w, &msg, 0));
        EXPECT_FALSE(DestroyWindow(w));
    }
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);  // the event is untouched
    CloseHandle(event);
}

TEST(GlobalMemory, ZeroInitialisedBlockOfTheSizeAsked) {
    // Only GHND asks for zeroed memory, but the block must be zeroed with the other flags too.
    for (UINT flags : {UINT{GHND}, UINT{0}, UINT{GMEM_MOVEABLE}}) {
        HGLOBAL h = GlobalAlloc(flags, 300);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(GlobalSize(h), 300u);
        auto* p = static_cast<unsigned char*>(GlobalLock(h));
        ASSERT_NE(p, nullptr);
        for (int i = 0; i < 300; ++i) {
            // ASSERT stops at the first wrong byte instead of reporting up to 300 failures.
            ASSERT_EQ(p[i], 0) << "flags " << flags << " byte " << i;
        }
        GlobalUnlock(h);
        EXPECT_EQ(GlobalFree(h), nullptr);
    }
}

TEST(GlobalMemory, ContentsSurviveUnlockAndLockAgain) {
    HGLOBAL h = GlobalAlloc(GHND, 16);
    // The text fills all 16 bytes and leaves no room for a terminator, hence memcmp rather than a
    // string comparison.
    std::memcpy(GlobalLock(h), "/tmp/DEC1234.tmp", 16);
    GlobalUnlock(h);
    EXPECT_EQ(std::memcmp(GlobalLock(h), "/tmp/DEC1234.tmp", 16), 0);
    GlobalUnlock(h);
    GlobalFree(h);
}

TEST(GlobalMemory, UnlockReportsWhetherTheBlockIsStillLocked) {
    HGLOBAL h = GlobalAlloc(GHND, 4);
    EXPECT_FALSE(GlobalUnlock(h));  // not locked
    void* first = GlobalLock(h);
    void* second = GlobalLock(h);
    EXPECT_EQ(first, second);
    // Locks are counted: two locks make 2, this unlock leaves 1 and returns true, and the next
    // leaves 0 and returns false.
    EXPECT_TRUE(GlobalUnlock(h));
    EXPECT_FALSE(GlobalUnlock(h));
    EXPECT_FALSE(GlobalUnlock(h));
    GlobalFree(h);
}

TEST(GlobalMemory, EmptyBlockIsAllowed) {
    HGLOBAL h = GlobalAlloc(GHND, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GlobalSize(h), 0u);
    // An empty block still locks to a non-null pointer, so callers can tell it from a failed lock.
    EXPECT_NE(GlobalLock(h), nullptr);
    GlobalUnlock(h);
    EXPECT_EQ(GlobalFree(h), nullptr);
}

TEST(GlobalMemory, FreedBlockIsGone) {
    HGLOBAL h = GlobalAlloc(GHND, 8);
    EXPECT_EQ(GlobalFree(h), nullptr);
    EXPECT_EQ(GlobalLock(h), nullptr);
    EXPECT_FALSE(GlobalUnlock(h));
    EXPECT_EQ(GlobalSize(h), 0u);
    EXPECT_EQ(GlobalFree(h), h);  // a second free fails
}

TEST(GlobalMemory, ImpossibleSizeFails) {
    // Adding anything to this size would wrap round to a small number, so the request must fail
    // with null and not return a tiny block.
    EXPECT_EQ(GlobalAlloc(GHND, std::numeric_limits<std::size_t>::max()), nullptr);
}

TEST(GlobalMemory, OtherHandlesAreNotBlocks) {
    HANDLE event = CreateEventA(nullptr, 1, 0, nullptr);
    const HGLOBAL bad[] = {nullptr, INVALID_HANDLE_VALUE, reinterpret_cast<HGLOBAL>(std::uintptr_t{0x4444448}),
                           event};
    for (HGLOBAL h : bad) {
        EXPECT_EQ(GlobalLock(h), nullptr);
        EXPECT_FALSE(GlobalUnlock(h));
        EXPECT_EQ(GlobalSize(h), 0u);
        // GlobalFree reports failure by returning the handle it was given. For the null entry that
        // looks the same as success.
        EXPECT_EQ(GlobalFree(h), h);
    }
    EXPECT_TRUE(SetEvent(event));  // GlobalFree left the event alone
    CloseHandle(event);
}

}  // namespace
