// The qm_ calls of quelmorn/host.h reach the same objects as the Win32 calls:
// what one side makes or posts, the other sees.
#include <gtest/gtest.h>

#include <cstring>

#include "quelmorn/host.h"
#include "quelmorn/platform.h"

namespace {

using namespace qm::win32;

// Runs all four pairs of reset kind and initial state, switching between the qm_ and the Win32
// calls on one handle so that each side has to see the other's changes. Every wait has a time-out
// of zero, so it polls and never blocks.
TEST(HostCalls, EventsKeepTheirResetKind) {
    struct Case {
        BOOL manualReset;
        BOOL initialState;
    };
    for (const Case c : {Case{TRUE, FALSE}, Case{TRUE, TRUE}, Case{FALSE, FALSE}, Case{FALSE, TRUE}}) {
        SCOPED_TRACE(testing::Message() << "manual " << c.manualReset << " set " << c.initialState);
        HANDLE event = qm_CreateEvent(c.manualReset, c.initialState);
        ASSERT_NE(event, nullptr);
        // A wait that succeeds also uses up the signal of an auto-reset event, so after this line
        // only the manual-reset event that began set is still set.
        EXPECT_EQ(qm_WaitForSingleObject(event, 0), c.initialState ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
        EXPECT_TRUE(SetEvent(event));  // the library's side sets it
        EXPECT_EQ(qm_WaitForSingleObject(event, 0), WAIT_OBJECT_0);
        // The wait above took an auto-reset event's signal, so this one times out; a manual-reset
        // event stays set until it is reset.
        EXPECT_EQ(qm_WaitForSingleObject(event, 0), c.manualReset ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
        EXPECT_TRUE(qm_ResetEvent(event));
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
        EXPECT_TRUE(qm_SetEvent(event));
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
        EXPECT_TRUE(qm_CloseHandle(event));
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED);
        EXPECT_FALSE(qm_CloseHandle(event));
    }
}

TEST(HostCalls, WindowGivesWhatThePlatformPosted) {
    HWND window = qm_CreateMessageWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(IsWindow(window));
    // Both messages are queued before either is read, so the reads below also check their order;
    // the negative lParam checks that the sign survives.
    ASSERT_TRUE(PostMessageA(window, WM_USER + 7, 3, -4));
    ASSERT_TRUE(PostMessageA(window, WM_CLOSE, 0, 0));
    MSG message{};
    ASSERT_TRUE(qm_GetMessage(window, &message, 0));
    EXPECT_EQ(message.hwnd, window);
    EXPECT_EQ(message.message, UINT{WM_USER + 7});
    EXPECT_EQ(message.wParam, WPARAM{3});
    EXPECT_EQ(message.lParam, LPARAM{-4});
    ASSERT_TRUE(qm_GetMessage(window, &message, 0));
    EXPECT_EQ(message.message, UINT{WM_CLOSE});
    EXPECT_FALSE(qm_GetMessage(window, &message, 10));  // empty: times out
    EXPECT_TRUE(qm_DestroyWindow(window));
    EXPECT_FALSE(IsWindow(window));
    EXPECT_FALSE(qm_GetMessage(window, &message, 0));
    EXPECT_FALSE(qm_DestroyWindow(window));
}

TEST(HostCalls, HostReadsAndFreesTheLibrarysBlock) {
    const char path[] = "/tmp/page.bmp";
    // GHND asks for a movable, zeroed block, so its bytes are reached through a lock. The size
    // counts the closing zero, 14 bytes here, which the string comparison below needs.
    HGLOBAL block = GlobalAlloc(GHND, sizeof path);
    ASSERT_NE(block, nullptr);
    std::memcpy(GlobalLock(block), path, sizeof path);
    GlobalUnlock(block);

    EXPECT_EQ(qm_GlobalSize(block), sizeof path);
    const void* data = qm_GlobalLock(block);
    ASSERT_NE(data, nullptr);
    EXPECT_STREQ(static_cast<const char*>(data), path);
    qm_GlobalUnlock(block);
    EXPECT_EQ(qm_GlobalFree(block), nullptr);
    EXPECT_EQ(GlobalSize(block), 0u);  // gone for the library's side too
    // GlobalFree gives null on success and the handle itself on failure, so this second free must
    // fail.
    EXPECT_EQ(qm_GlobalFree(block), block);
}

}  // namespace
