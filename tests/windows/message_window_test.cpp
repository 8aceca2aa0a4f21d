// Message windows on Windows: a data source's windows live on the program's
// thread, whose own message loop takes and dispatches every message of the
// thread. What it dispatched to a message window must still be read, in
// order, by GetMessageTimeout, and WM_CLOSE must not destroy the window.
#include <gtest/gtest.h>

#include "quelmorn/platform.h"

namespace qm {
namespace {

TEST(MessageWindowTest, WhatAProgramsLoopDispatchedIsStillReadInOrder) {
    HWND window = platform::CreateMessageWindow();
    ASSERT_NE(window, nullptr);
    const struct {
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
    } posted[] = {{WM_USER + 21, 0, 1}, {WM_CLOSE, 0, 0}, {WM_USER + 26, 1, 2}, {WM_USER + 27, 0, 3}};
    for (const auto& p : posted) ASSERT_TRUE(PostMessageA(window, p.message, p.wParam, p.lParam));
    // The program's loop, as any Windows program runs it.
    MSG msg{};
    int dispatched = 0;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        DispatchMessageA(&msg);
        ++dispatched;
    }
    EXPECT_GE(dispatched, 4);
    ASSERT_TRUE(IsWindow(window));
    // One more, still in the thread's queue: it comes after those.
    ASSERT_TRUE(PostMessageA(window, WM_USER + 29, 0, 4));
    for (const auto& p : posted) {
        ASSERT_TRUE(platform::GetMessageTimeout(window, &msg, 0)) << p.message;
        EXPECT_EQ(msg.message, p.message);
        EXPECT_EQ(msg.wParam, p.wParam);
        EXPECT_EQ(msg.lParam, p.lParam);
    }
    ASSERT_TRUE(platform::GetMessageTimeout(window, &msg, 0));
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_USER + 29));
    EXPECT_FALSE(platform::GetMessageTimeout(window, &msg, 0));
    EXPECT_TRUE(DestroyWindow(window));
}

}  // namespace
}  // namespace qm
