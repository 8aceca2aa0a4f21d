// Whole transfers driven through the six entry points: a fake device sends
// the records of scanned pages, the real port thread, parser, reassembly,
// decoders and delivery turn them into BMPs, and the test takes them as a host.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "emulator/bitmap.h"
#include "emulator/fax_coding.h"
#include "support/connection_access.h"
#include "pipeline/hide_dialog.h"
#include "quelmorn/quelmorn.h"
#include "support/test_support.h"

namespace qm {
namespace {

using emulator::Bitmap;
using emulator::Coding;
using test::Record;
using test::Words;

// A page with text-like strokes, a frame and a pattern that differs per seed.
Bitmap MakePage(int width, int height, int seed) {
    Bitmap page(width, height);
    page.FillRect(0, 0, width, 3);
    page.FillRect(0, height - 3, width, 3);
    for (int line = 0; line * 24 + 20 < height; ++line) {
        for (int x = 40; x < width - 60; x += 14 + (x * seed + line) % 9) {
            page.FillRect(x, line * 24 + 8, 3 + (x + seed) % 7, 9 + (line + seed) % 4);
        }
    }
    for (int y = height / 2; y < height / 2 + 20 && y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            if ((x + y * seed) % 5 == 0) page.Set(x, y);
        }
    }
    return page;
}

std::string Bytes(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// The records the device sends for one page: page information, then the
// coded bytes in packets of at most `packet` bytes, the last with flag 3.
std::string PageRecords(const Bitmap& page, Coding coding, int resolution = 0,
                        std::size_t packet = 3000, bool withPageInfo = true) {
    const std::string coded = Bytes(emulator::EncodePage(page, coding));
    std::string records;
    if (withPageInfo) {
        records += Record(8643, 0, Words({0, 1, static_cast<int>(coding), 0, resolution, page.Width(),
                                          page.Height(), static_cast<int>(coded.size() & 0xFFFF)}));
    }
    int sequence = 1;
    for (std::size_t at = 0; at < coded.size(); at += packet, ++sequence) {
        const bool last = at + packet >= coded.size();
        records += test::Packet(last ? 3 : 1, sequence, coded.substr(at, packet));
    }
    return records;
}

std::string FileInfo(int pages) {
    return Record(8642, 0, Words({1, 2, 0, 0, 0, 0, 0, 0, 0, pages, 7}));
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The BMP's rows hold the decoded page's rows as they are (1 = black),
// top row first, each padded to the stride.
void ExpectBmpHolds(const std::string& path, const Bitmap& page) {
    const std::string bmp = ReadFile(path);
    ASSERT_GE(bmp.size(), 62u);
    ASSERT_EQ(bmp.substr(0, 2), "BM");
    const std::size_t stride = static_cast<std::size_t>((page.Width() + 31) / 32 * 4);
    ASSERT_EQ(bmp.size(), 62 + stride * static_cast<std::size_t>(page.Height())) << path;
    for (int y = 0; y < page.Height(); ++y) {
        const std::string row = bmp.substr(62 + stride * static_cast<std::size_t>(y), page.Stride());
        ASSERT_EQ(row, std::string(reinterpret_cast<const char*>(page.Row(y)), page.Stride())) << "row " << y;
    }
}

class TransferTest : public ::testing::Test {
protected:
    void SetUp() override {
        bmpEvent_ = CreateEventA(nullptr, 1, 0, nullptr);
        nextEvent_ = CreateEventA(nullptr, 0, 0, nullptr);
        ASSERT_EQ(OpenPort(main_.hwnd(), bmpEvent_, nextEvent_, 1), 0);
        SetDSWnd(progress_.hwnd());
        device_->OnWrite([this](const std::string& job) {
            for (const auto& [command, reply] : answers_) {
                if (job.find(command) != std::string::npos) device_->Feed(reply);
            }
        });
    }
    void TearDown() override {
        ClosePort();
        CloseHandle(bmpEvent_);
        CloseHandle(nextEvent_);
        EXPECT_TRUE(sandbox_.TempFiles("IMD").empty());
        EXPECT_TRUE(sandbox_.TempFiles("DEC").empty());
    }
    void Answer(const std::string& command, const std::string& reply) { answers_.emplace_back(command, reply); }

    // Takes the next page as a host does: waits for it, checks it and lets
    // the next one come. Returns the BMP's path (deleted afterwards).
    std::string TakePage(const Bitmap* expected, bool letNextCome = true) {
        EXPECT_EQ(WaitForSingleObject(bmpEvent_, 20000), WAIT_OBJECT_0);
        HGLOBAL block = nullptr;
        EXPECT_EQ(WaitForBmp(&block), WAIT_OBJECT_0);
        std::string path;
        if (block != nullptr) {
            EXPECT_EQ(GlobalSize(block), std::strlen(static_cast<char*>(GlobalLock(block))) + 1);
            GlobalUnlock(block);
            path = test::TakeBlock(reinterpret_cast<LPARAM>(block));
            path.resize(std::strlen(path.c_str()));
            if (expected != nullptr) ExpectBmpHolds(path, *expected);
            DeleteFileA(path.c_str());
        }
        if (letNextCome) SetEvent(nextEvent_);
        return path;
    }
    int Count(UINT message) {
        int n = 0;
        for (const MSG& m : main_.Drain()) n += m.message == message ? 1 : 0;
        return n;
    }
    static bool Eventually(const std::function<bool()>& condition) {
        for (int i = 0; i < 2000; ++i) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    test::Sandbox sandbox_;
    test::ClockScope clock_{std::make_shared<test::ScaledClock>(20)};
    test::FakeDeviceScope device_;
    test::HostWindow main_;
    test::HostWindow progress_;
    HANDLE bmpEvent_ = nullptr;
    HANDLE nextEvent_ = nullptr;
    std::vector<std::pair<std::string, std::string>> answers_;
};

TEST_F(TransferTest, FileOfThreePagesInEachCoding) {
    const std::vector<Bitmap> pages = {MakePage(1728, 120, 1), MakePage(1728, 90, 2), MakePage(2432, 60, 3)};
    Answer("FILESTART", Record(8578, 0, "") + FileInfo(3) + PageRecords(pages[0], Coding::MH) +
                            PageRecords(pages[1], Coding::MR) + PageRecords(pages[2], Coding::MMR));
    CommandResult info{};
    ASSERT_EQ(SendCommand(QM_CMD_FILESTART, 1, 1, 0, 0, 0, &info), 0);
    EXPECT_EQ(qm::test::State().nPageTotal.load(), 3);

    TakePage(&pages[0]);
    EXPECT_EQ(Count(QM_MSG_FIRST_PAGE), 1);
    TakePage(&pages[1]);
    // The last page: counters and flags are back at rest before it is handed over.
    ASSERT_EQ(WaitForSingleObject(bmpEvent_, 20000), WAIT_OBJECT_0);
    EXPECT_EQ(qm::test::State().nPageDone.load(), 0);
    EXPECT_EQ(qm::test::State().nPageTotal.load(), 0);
    EXPECT_EQ(qm::test::State().bWaitData.load(), 0);
    EXPECT_EQ(qm::test::State().bFileMode.load(), 0);
    EXPECT_EQ(qm::test::State().watchdog.bWatch.load(), 0);
    TakePage(&pages[2]);
    EXPECT_EQ(Count(QM_MSG_FIRST_PAGE), 0);  // only before the first page
    // Once the host has taken the last page the watchdog is armed again.
    EXPECT_TRUE(Eventually([] { return qm::test::State().watchdog.bWatch.load() == 1; }));

    int pageInfos = 0;
    for (const MSG& m : progress_.Drain()) pageInfos += (m.message == QM_MSG_PROGRESS && m.wParam == 1);
    EXPECT_EQ(pageInfos, 3);
}

TEST_F(TransferTest, FileWithoutPageTotalCountsOn) {
    const Bitmap page = MakePage(1728, 40, 4);
    Answer("FILESTART", Record(8578, 0, "") + FileInfo(0) + PageRecords(page, Coding::MMR) +
                            PageRecords(page, Coding::MH));
    CommandResult info{};
    ASSERT_EQ(SendCommand(QM_CMD_FILESTART, 1, 1, 0, 0, 0, &info), 0);
    // The port thread waits for the host while the count is read.
    TakePage(&page, /*letNextCome=*/false);
    EXPECT_EQ(qm::test::State().nPageDone.load(), 1);
    SetEvent(nextEvent_);
    TakePage(&page, /*letNextCome=*/false);
    EXPECT_EQ(qm::test::State().nPageDone.load(), 2);
    SetEvent(nextEvent_);
    EXPECT_EQ(Count(QM_MSG_FIRST_PAGE), 1);
}

TEST_F(TransferTest, PreviewPageComesWithItsPathBlock) {
    const Bitmap page = MakePage(1728, 80, 5);
    Answer("PAGESTART", Record(8644, 0, "") + FileInfo(1) + PageRecords(page, Coding::MR, 2));
    CommandResult info{};
    ASSERT_EQ(SendCommand(QM_CMD_PAGESTART, 1, 1, 1, 0, 0, &info), 0);
    MSG msg{};
    ASSERT_TRUE(main_.WaitFor(QM_MSG_PREVIEW_DONE, &msg, 20000));
    ASSERT_NE(msg.lParam, 0);
    std::string path = test::TakeBlock(msg.lParam);
    ASSERT_EQ(path.back(), '\0');  // exactly the path and its zero
    path.pop_back();
    EXPECT_EQ(path.find('\0'), std::string::npos);
    EXPECT_NE(path.find("/DEC"), std::string::npos);
    ExpectBmpHolds(path, page);
    DeleteFileA(path.c_str());
    EXPECT_EQ(qm::test::State().bPreview.load(), 0);
    EXPECT_EQ(WaitForSingleObject(bmpEvent_, 0), WAIT_TIMEOUT);  // no hand-over through the event
}

TEST_F(TransferTest, PreviewWithoutPageRecordReportsTheFailure) {
    const Bitmap page = MakePage(1728, 30, 6);
    Answer("PAGESTART", Record(8644, 0, "") + FileInfo(1) +
                            PageRecords(page, Coding::MMR, 0, 3000, /*withPageInfo=*/false));
    CommandResult info{};
    ASSERT_EQ(SendCommand(QM_CMD_PAGESTART, 1, 1, 1, 0, 0, &info), 0);
    MSG msg{};
    ASSERT_TRUE(main_.WaitFor(QM_MSG_PREVIEW_DONE, &msg, 20000));
    EXPECT_EQ(msg.lParam, 0);
    const auto boxes = sandbox_.Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "デコードに失敗しました。");
    EXPECT_TRUE(Eventually([] { return qm::test::State().bPreview.load() == 0; }));
}

TEST_F(TransferTest, CancelDuringANormalPageThrowsItAway) {
    const Bitmap page = MakePage(1728, 400, 7);
    std::string records = PageRecords(page, Coding::MH, 0, 500);
    // The device has sent the page information and the first packets only.
    Answer("FILESTART", Record(8578, 0, "") + FileInfo(2) + records.substr(0, records.size() / 2));
    Answer("CANCEL", Record(8581, 0, ""));
    CommandResult info{};
    ASSERT_EQ(SendCommand(QM_CMD_FILESTART, 1, 1, 0, 0, 0, &info), 0);
    ASSERT_TRUE(Eventually([this] { return !sandbox_.TempFiles("IMD").empty(); }));
    ASSERT_TRUE(Eventually([this] { return device_->Drained(); }));
    EXPECT_EQ(SendCommand(QM_CMD_CANCEL, 0, 1, 1, 0, 0, nullptr), 0);
    EXPECT_TRUE(sandbox_.TempFiles("IMD").empty());
    EXPECT_EQ(qm::test::State().bWaitData.load(), 0);
    EXPECT_TRUE(qm::test::State().lstPage.IsEmpty());
    // The rest of the page, should it still come, is dropped.
    device_->Feed(records.substr(records.size() / 2));
    EXPECT_TRUE(Eventually([this] { return device_->Drained(); }));
    EXPECT_EQ(WaitForSingleObject(bmpEvent_, 200), WAIT_TIMEOUT);
}

TEST_F(TransferTest, CancelledPageInHandIsDeletedAndNeverHandedOutTwice) {
    const Bitmap page = MakePage(1728, 50, 8);
    Answer("FILESTART", Record(8578, 0, "") + FileInfo(3) + PageRecords(page, Coding::MMR));
    CommandResult info{};
    ASSERT_EQ(SendCommand(QM_CMD_FILESTART, 1, 1, 0, 0, 0, &info), 0);
    TakePage(&page);  // page 1 taken normally
    // Page 2 arrives while the host cancels: it is deleted, and WaitForBmp
    // hands out a null handle rather than page 1's block again.
    qm::test::State().bCancel = 1;
    device_->Feed(PageRecords(page, Coding::MMR));
    ASSERT_EQ(WaitForSingleObject(bmpEvent_, 20000), WAIT_OBJECT_0);
    HGLOBAL block = reinterpret_cast<HGLOBAL>(0x1);
    EXPECT_EQ(WaitForBmp(&block), WAIT_OBJECT_0);
    EXPECT_EQ(block, nullptr);
    SetEvent(nextEvent_);
    EXPECT_TRUE(Eventually([this] { return sandbox_.TempFiles("DEC").empty(); }));
}

TEST_F(TransferTest, CancelDuringAPreview) {
    const Bitmap page = MakePage(1728, 300, 9);
    std::string records = PageRecords(page, Coding::MR, 0, 400);
    Answer("PAGESTART", Record(8644, 0, "") + FileInfo(1) + records.substr(0, records.size() / 2));
    Answer("CANCEL", Record(8581, 0, ""));
    CommandResult info{};
    ASSERT_EQ(SendCommand(QM_CMD_PAGESTART, 1, 1, 1, 0, 0, &info), 0);
    ASSERT_TRUE(Eventually([this] { return !sandbox_.TempFiles("IMD").empty(); }));
    EXPECT_EQ(SendCommand(QM_CMD_CANCEL, 0, 1, 1, 0, 0, nullptr), 0);
    EXPECT_EQ(qm::test::State().bPreview.load(), 0);
    EXPECT_TRUE(sandbox_.TempFiles("IMD").empty());
    MSG msg{};
    EXPECT_FALSE(main_.WaitFor(QM_MSG_PREVIEW_DONE, &msg, 200));
}

TEST_F(TransferTest, CloseWhileThePortThreadWaitsForTheHost) {
    const Bitmap page = MakePage(1728, 50, 10);
    Answer("FILESTART", Record(8578, 0, "") + FileInfo(2) + PageRecords(page, Coding::MH) +
                            PageRecords(page, Coding::MH));
    CommandResult info{};
    ASSERT_EQ(SendCommand(QM_CMD_FILESTART, 1, 1, 0, 0, 0, &info), 0);
    ASSERT_EQ(WaitForSingleObject(bmpEvent_, 20000), WAIT_OBJECT_0);  // page 1 announced, not taken
    const auto start = std::chrono::steady_clock::now();
    ClosePort();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // The announced BMP that the host never took is not left behind.
    EXPECT_TRUE(sandbox_.TempFiles("DEC").empty());
}

TEST_F(TransferTest, CloseAtAnyPointOfATransferLeavesNothingBehind) {
    const Bitmap page = MakePage(2048, 600, 11);
    const std::string records = PageRecords(page, Coding::MMR, 0, 1000);
    for (int delayMs : {0, 3, 10, 25, 60}) {
        answers_.clear();
        Answer("FILESTART", Record(8578, 0, "") + FileInfo(1) + records);
        CommandResult info{};
        ASSERT_EQ(SendCommand(QM_CMD_FILESTART, 1, 1, 0, 0, 0, &info), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        const auto start = std::chrono::steady_clock::now();
        ClosePort();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << delayMs;
        EXPECT_TRUE(sandbox_.TempFiles("IMD").empty()) << delayMs;
        EXPECT_TRUE(sandbox_.TempFiles("DEC").empty()) << delayMs;
        ASSERT_EQ(OpenPort(main_.hwnd(), bmpEvent_, nextEvent_, 1), 0);
        SetDSWnd(progress_.hwnd());
        ResetEvent(bmpEvent_);
        // Drop what the device still holds from the closed transfer.
        while (!device_->Drained()) {
            char sink[5000];
            DWORD got = 0;
            device_->Read(sink, sizeof sink, &got);
        }
    }
}

}  // namespace
}  // namespace qm
