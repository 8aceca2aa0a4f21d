// The lock order check: locks taken in the written order pass, an inversion
// or a lock taken twice stops the process with both locks named, and the
// connection's own locks carry the levels of the written order.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "base/connection_state.h"
#include "base/lock_order.h"

namespace qm {
namespace {

TEST(LockOrderTest, TheCheckIsOnInTheTestBuild) { EXPECT_TRUE(LockOrderChecked()); }

TEST(LockOrderTest, LocksTakenInOrderPass) {
    OrderedMutex outer(LockLevel::kPageFile, "page file");
    OrderedMutex middle(LockLevel::kWatchdog, "watchdog");
    OrderedMutex inner(LockLevel::kPort, "port");
    {
        std::lock_guard a(outer);
        std::lock_guard b(middle);
        std::lock_guard c(inner);
    }
    // Released out of order: what is left held still bounds what may follow.
    std::unique_lock a(outer);
    std::unique_lock b(middle);
    a.unlock();
    std::lock_guard c(inner);
    EXPECT_TRUE(b.owns_lock());
}

using LockOrderDeathTest = ::testing::Test;

TEST(LockOrderDeathTest, AnInversionStopsTheProcessNamingBothLocks) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    OrderedMutex port(LockLevel::kPort, "port");
    OrderedMutex pageFile(LockLevel::kPageFile, "page file");
    EXPECT_DEATH(
        {
            std::lock_guard a(port);
            std::lock_guard b(pageFile);
        },
        "lock order violated: taking 'page file' \\(level 4\\) while 'port' \\(level 6\\) is held");
}

TEST(LockOrderDeathTest, ALockTakenTwiceByOneThreadStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    OrderedMutex list(LockLevel::kList, "list");
    EXPECT_DEATH(
        {
            std::lock_guard a(list);
            std::lock_guard b(list);
        },
        "taking 'list' \\(level 7\\) while 'list' \\(level 7\\) is held");
}

TEST(LockOrderDeathTest, TwoListsAreNeverHeldAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ConnectionState connection;
    connection.lstPage.AddTail(std::make_unique<PageInfo>());
    EXPECT_DEATH(connection.lstPage.RemoveFirst([&](const PageInfo&) {
        connection.lstResponse.IsEmpty();
        return false;
    }), "taking 'list' \\(level 7\\) while 'list' \\(level 7\\) is held");
}

TEST(LockOrderDeathTest, TheConnectionsLocksFollowTheWrittenOrder) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ConnectionState connection;
    // The device lock is taken last of all but a list: holding it, the page
    // file lock is an inversion.
    EXPECT_DEATH(
        {
            std::lock_guard port(connection.csPort);
            connection.ResetImageData();
        },
        "taking 'page file' \\(level 4\\) while 'port' \\(level 6\\) is held");
    // The other way round is the written order.
    std::lock_guard page(connection.page.lock);
    connection.watchdog.Set(0);
    std::lock_guard port(connection.csPort);
    EXPECT_TRUE(connection.lstResponse.IsEmpty());
}

TEST(LockOrderTest, AConditionVariableReleasesAndRetakesTheLock) {
    OrderedMutex quit(LockLevel::kThreadQuit, "port thread quit");
    OrderedMutex port(LockLevel::kPort, "port");
    std::condition_variable_any wake;
    std::unique_lock lock(quit);
    wake.wait_for(lock, std::chrono::milliseconds(1));
    lock.unlock();
    // Nothing is left recorded as held: taking the same lock again is no
    // second hold, and a lock after it follows the order.
    std::lock_guard q(quit);
    std::lock_guard p(port);
    SUCCEED();
}

}  // namespace
}  // namespace qm
