// The host layer against the emulated scanner: the page handshake, cancel
// from another thread, open failures, and the pages read back row by row.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "emulated_pages.h"
#include "emulator/device.h"
#include "host/page_image.h"
#include "host/replies.h"
#include "host/session.h"
#include "support/test_support.h"

namespace {

using qm::emulator::Bitmap;
using qm::host::DeviceChoice;
using qm::host::Failure;
using qm::test::ExpectSamePage;

class HostSessionTest : public ::testing::Test {
protected:
    // A file of `widths.size()` pages in box 1, file 1, with the given faults.
    std::shared_ptr<qm::emulator::EmulatedDevice> Device(const std::vector<int>& widths,
                                                         qm::emulator::FaultConfig faults = {}) {
        return qm::test::EmulatedFile(widths, false, std::move(faults), &pages_);
    }

    // The same pages also lying in the feeder.
    std::shared_ptr<qm::emulator::EmulatedDevice> FeederDevice(const std::vector<int>& widths,
                                                               qm::emulator::FaultConfig faults = {}) {
        return qm::test::EmulatedFile(widths, true, std::move(faults), &pages_);
    }

    // Takes pages until the transfer ends and checks them against pages_[first..].
    void ExpectPagesFrom(qm::host::Session& session, int first, int width = 0) {
        int number = first;
        while (std::optional<qm::host::Page> page = session.Current().NextPage()) {
            EXPECT_EQ(page->Number(), number);
            ASSERT_TRUE(page->Decoded());
            ASSERT_LE(static_cast<std::size_t>(number), pages_.size());
            ExpectSamePage(page->BmpPath(), width, pages_[static_cast<std::size_t>(number - 1)]);
            ++number;
        }
        EXPECT_EQ(number, static_cast<int>(pages_.size()) + 1);
    }

    qm::test::Sandbox sandbox_;
    std::vector<Bitmap> pages_;
};

TEST_F(HostSessionTest, ScansTheFeederWithTheTotalFromTheFileInformation) {
    qm::host::Session session;
    session.Open(DeviceChoice::Object(FeederDevice({1728, 2048, 1728})));
    session.StartFeeder();
    std::optional<qm::host::Page> first = session.Current().NextPage();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(session.Current().Total(), 3);
    ExpectSamePage(first->BmpPath(), 0, pages_[0]);
    first.reset();
    ExpectPagesFrom(session, 2);
    // The same connection serves the next transfer: the feeder again, then a
    // stored file, each from its first page.
    session.StartFeeder();
    ExpectPagesFrom(session, 1);
    qm::host::FileInfo info;
    session.StartFile(1, 1, 0, &info);
    EXPECT_EQ(info.pages, 3);
    ExpectPagesFrom(session, 1);
    session.Close();
    EXPECT_EQ(sandbox_.TempFiles(), std::vector<std::string>{});
}

TEST_F(HostSessionTest, AnEmptyFeederIsItsOwnFailureAndLeavesTheConnectionUsable) {
    qm::emulator::FaultConfig faults;
    faults.emptyFeeder = true;
    qm::host::Session session;
    session.Open(DeviceChoice::Object(FeederDevice({1728, 1728}, faults)));
    try {
        session.StartFeeder();
        // Reached only if nothing was thrown; without it a missing error would pass unnoticed.
        ADD_FAILURE() << "START with an empty feeder went through";
    } catch (const qm::host::Error& e) {
        EXPECT_EQ(e.Kind(), Failure::kFeederEmpty) << e.what();
    }
    ASSERT_TRUE(session.IsOpen());
    // The fault concerns the feeder alone: the stored file must still come through whole on the
    // same connection.
    session.StartFile(1, 1);
    ExpectPagesFrom(session, 1);
}

TEST_F(HostSessionTest, AJamNamesItsSheetAndTheScanGoesOnFromIt) {
    qm::emulator::FaultConfig faults;
    faults.jamAtPage = 2;
    qm::host::Session session;
    session.Open(DeviceChoice::Object(FeederDevice({1728, 2048, 1728}, faults)));
    session.StartFeeder();
    std::optional<qm::host::Page> first = session.Current().NextPage();
    ASSERT_TRUE(first.has_value());
    ExpectSamePage(first->BmpPath(), 0, pages_[0]);
    try {
        session.Current().NextPage();
        ADD_FAILURE() << "no jam";
    } catch (const qm::host::Error& e) {
        EXPECT_EQ(e.Kind(), Failure::kPaperJam) << e.what();
        EXPECT_EQ(e.ScanDetail(), 2);
        EXPECT_EQ(e.PagesTaken(), 1);
    }
    EXPECT_EQ(session.Current().State(), qm::host::TransferState::kJammed);
    EXPECT_THROW(session.Current().NextPage(), qm::host::Error);  // nothing comes until the jam is dealt with
    session.Current().Resume();
    ExpectPagesFrom(session, 2);
    // Giving a jam up ends that scan; the next starts from the first sheet.
    session.StartFeeder();
    ASSERT_TRUE(session.Current().NextPage().has_value());
    EXPECT_THROW(session.Current().NextPage(), qm::host::Error);
    session.Current().GiveUp();
    EXPECT_EQ(session.Current().State(), qm::host::TransferState::kIdle);
    session.StartFile(1, 1);
    ExpectPagesFrom(session, 1);
}

TEST_F(HostSessionTest, CancelTransferKeepsTheConnectionForAWholeNextTransfer) {
    qm::host::Session session;
    session.Open(DeviceChoice::Object(FeederDevice({1728, 1728, 1728, 1728})));
    for (const bool feeder : {true, false}) {
        if (feeder) session.StartFeeder(); else session.StartFile(1, 1);
        ASSERT_TRUE(session.Current().NextPage().has_value());
        session.Current().Cancel();
        ASSERT_TRUE(session.IsOpen());
        // Every page of the next transfer comes, in order: nothing left of the
        // cancelled one (a page, a page record, a next-page setting) slips in.
        if (feeder) session.StartFeeder(); else session.StartFile(1, 1);
        ExpectPagesFrom(session, 1);
    }
    session.Close();
    EXPECT_EQ(sandbox_.TempFiles(), std::vector<std::string>{});
}

TEST_F(HostSessionTest, TakesEveryPageOfAFileThenEnds) {
    // The 2048 page does not fit the file's width and keeps its own.
    qm::host::Session session;
    session.Open(DeviceChoice::Object(Device({1728, 1728, 2048})));
    const qm::host::FileInfo info = qm::host::ReadFileInfo(session.Command(QM_CMD_FILESTART, 1, 1, 0, 0));
    ASSERT_EQ(info.result, 0);
    ASSERT_EQ(info.pages, 3);
    EXPECT_EQ(info.width, 1728);
    session.Follow(static_cast<int>(info.pages), 1, 1);
    for (int i = 0; i < 3; ++i) {
        std::optional<qm::host::Page> page = session.Current().NextPage();
        ASSERT_TRUE(page.has_value());
        EXPECT_EQ(page->Number(), i + 1);
        ASSERT_TRUE(page->Decoded());
        ExpectSamePage(page->BmpPath(), info.width, pages_[static_cast<std::size_t>(i)]);
    }
    EXPECT_FALSE(session.Current().NextPage().has_value());
    session.Close();
    EXPECT_EQ(sandbox_.TempFiles(), std::vector<std::string>{});
}

TEST_F(HostSessionTest, CancelFromAnotherThreadEndsTheTransferAndKeepsTheConnectionClean) {
    qm::emulator::FaultConfig faults;
    faults.stallAfter = qm::emulator::PacketRef{2, 1};  // page 2 never completes
    qm::host::Session session;
    session.Open(DeviceChoice::Object(Device({1728, 1728, 1728}, faults)));
    const qm::host::FileInfo info = qm::host::ReadFileInfo(session.Command(QM_CMD_FILESTART, 1, 1, 0, 0));
    session.Follow(static_cast<int>(info.pages), 1, 1);
    std::optional<qm::host::Page> first = session.Current().NextPage();
    ASSERT_TRUE(first.has_value());
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        session.RequestCancel();
    });
    try {
        const std::optional<qm::host::Page> next = session.Current().NextPage();
        ADD_FAILURE() << "the transfer went on after Cancel(): " << (next ? next->Number() : 0);
    } catch (const qm::host::Error& e) {
        EXPECT_EQ(e.Kind(), Failure::kCancelled) << e.what();
        EXPECT_EQ(e.PagesTaken(), 1);
    }
    canceller.join();
    // The device is idle again and the connection kept for the next transfer.
    EXPECT_TRUE(session.IsOpen());
    EXPECT_EQ(session.Current().State(), qm::host::TransferState::kIdle);
    session.Close();
    ExpectSamePage(first->BmpPath(), 1728, pages_[0]);  // the page taken before stays the caller's
    first.reset();
    // The connection's own directory outlived its close while the page was
    // the caller's; no page file is left in it.
    EXPECT_EQ(sandbox_.TempFiles("IMD"), std::vector<std::string>{});
    EXPECT_EQ(sandbox_.TempFiles("DEC"), std::vector<std::string>{});
}

struct OpenCase {
    const char* name;
    DeviceChoice device;
    Failure failure;
    int libraryStatus;
};

// Takes WithParamInterface, not TestWithParam, because HostSessionTest already derives from Test
// and a second Test base would make the class ambiguous.
class HostOpenFailure : public HostSessionTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(HostOpenFailure, IsReportedWithTheLibraryStatus) {
    qm::host::Session session;
    try {
        session.Open(GetParam().device);
        ADD_FAILURE() << "opened";
    } catch (const qm::host::Error& e) {
        EXPECT_EQ(e.Kind(), GetParam().failure) << e.what();
        EXPECT_EQ(e.LibraryStatus(), GetParam().libraryStatus);
    }
    // A failed Open must not leave the session half open.
    EXPECT_FALSE(session.IsOpen());
}

// No name and a missing path must look alike to the caller, as kNoDevice. /dev/null does exist, so
// it has to be told apart as kNotAnswering.
INSTANTIATE_TEST_SUITE_P(
    Devices, HostOpenFailure,
    ::testing::Values(OpenCase{"NoDeviceNamed", DeviceChoice{}, Failure::kNoDevice, QM_OPEN_NO_DEVICE},
                      OpenCase{"MissingFile", DeviceChoice::Path("/nonexistent/lp0"), Failure::kNoDevice,
                               QM_OPEN_NO_DEVICE},
                      // A character device that knows no device-ID query.
                      OpenCase{"NoDeviceId", DeviceChoice::Path("/dev/null"), Failure::kNotAnswering,
                               QM_OPEN_NOT_READY}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
