// Whole transfers driven through the six entry points: a fake device sends
// the records of scanned pages, the real port thread, parser, reassembly,
// decoders and delivery turn them into BMPs, and the test takes them as a host.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "emulator/bitmap.h"
#include "emulator/fax_coding.h"
#include "support/connection_access.h"
#include "pipeline/hide_dialog.h"
#include "quelmorn/quelmorn.h"
#include "support/connection_fixture.h"
#include "support/test_support.h"

namespace qm {
namespace {

using emulator::Bitmap;
using emulator::Coding;
using test::Eventually;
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
// What the page information announces in place of the page's own values
// (-1: its own).
struct Announced {
    int compression = -1;
    int width = -1;
    int height = -1;
};

std::string PageRecords(const Bitmap& page, Coding coding, int resolution = 0,
                        std::size_t packet = 3000, bool withPageInfo = true, Announced announced = {}) {
    const std::string coded = Bytes(emulator::EncodePage(page, coding));
    std::string records;
    if (withPageInfo) {
        const auto either = [](int value, int own) { return value >= 0 ? value : own; };
        records += Record(8643, 0, Words({0, 1, either(announced.compression, static_cast<int>(coding)), 0, resolution,
                                          either(announced.width, page.Width()), either(announced.height, page.Height()),
                                          static_cast<int>(coded.size() & 0xFFFF)}));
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

class TransferTest : public test::ConnectionFixture {
protected:
    void SetUp() override { ASSERT_EQ(OpenWithProgress(), 0); }
    void TearDown() override {
        ConnectionFixture::TearDown();
        EXPECT_TRUE(sandbox_.TempFiles("IMD").empty());
        EXPECT_TRUE(sandbox_.TempFiles("DEC").empty());
    }
    void Answer(const std::string& command, const std::string& reply) { device_->Answer(command, reply); }

    // Takes the next page as a host does, checks it against the page sent
    // and lets the next one come. Returns the BMP's path (deleted afterwards).
    std::string TakeChecked(const Bitmap* expected, bool letNextCome = true) {
        const std::string path = TakePage().value_or("");
        if (!path.empty()) {
            if (expected != nullptr) {
                EXPECT_TRUE(test::BmpHolds(test::FileBytes(path), *expected)) << path;
            }
            DeleteFileA(path.c_str());
        }
        if (letNextCome) LetNextCome();
        return path;
    }
    int Count(UINT message) {
        int n = 0;
        for (const MSG& m : main_.Drain()) n += m.message == message ? 1 : 0;
        return n;
    }

    std::shared_ptr<test::ScaledClock> clock_ = std::make_shared<test::ScaledClock>(20);
    test::ClockScope clockScope_{clock_};
    test::FakeDeviceScope device_;
};

TEST_F(TransferTest, FileOfThreePagesInEachCoding) {
    const std::vector<Bitmap> pages = {MakePage(1728, 120, 1), MakePage(1728, 90, 2), MakePage(2432, 60, 3)};
    Answer("FILESTART", Record(8578, 0, "") + FileInfo(3) + PageRecords(pages[0], Coding::MH) +
                            PageRecords(pages[1], Coding::MR) + PageRecords(pages[2], Coding::MMR));
    CommandResult info{};
    ASSERT_EQ(SendCommand(QM_CMD_FILESTART, 1, 1, 0, 0, 0, &info), 0);
    EXPECT_EQ(qm::test::State().nPageTotal.load(), 3);

    TakeChecked(&pages[0]);
    EXPECT_EQ(Count(QM_MSG_FIRST_PAGE), 1);
    TakeChecked(&pages[1]);
    // The last page: counters and flags are back at rest before it is handed over.
    ASSERT_EQ(WaitForSingleObject(bmpEvent_, 20000), WAIT_OBJECT_0);
    EXPECT_EQ(qm::test::State().nPageDone.load(), 0);
    EXPECT_EQ(qm::test::State().nPageTotal.load(), 0);
    EXPECT_EQ(qm::test::State().bWaitData.load(), 0);
    EXPECT_EQ(qm::test::State().bFileMode.load(), 0);
    EXPECT_EQ(qm::test::State().watchdog.bWatch.load(), 0);
    TakeChecked(&pages[2]);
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
    TakeChecked(&page, /*letNextCome=*/false);
    EXPECT_EQ(qm::test::State().nPageDone.load(), 1);
    SetEvent(nextEvent_);
    TakeChecked(&page, /*letNextCome=*/false);
    EXPECT_EQ(qm::test::State().nPageDone.load(), 2);
    SetEvent(nextEvent_);
    EXPECT_EQ(Count(QM_MSG_FIRST_PAGE), 1);
}

// A page that cannot be decoded, in the middle of a file: the host gets a
// null block in its place, hears of the failure, and the next page comes with
// its own number and image.
struct UndecodablePage {
    const char* name;
    bool withPageInfo;
    Announced announced;
};

class UndecodablePageTest : public TransferTest, public ::testing::WithParamInterface<UndecodablePage> {};

TEST_P(UndecodablePageTest, IsHandedOverAsANullBlockAndTheNextPageKeepsItsPlace) {
    const UndecodablePage& c = GetParam();
    const std::vector<Bitmap> pages = {MakePage(1728, 60, 21), MakePage(1728, 50, 22), MakePage(1728, 40, 23)};
    Answer("FILESTART", Record(8578, 0, "") + FileInfo(3) + PageRecords(pages[0], Coding::MH) +
                            PageRecords(pages[1], Coding::MMR, 0, 3000, c.withPageInfo, c.announced) +
                            PageRecords(pages[2], Coding::MR));
    CommandResult info{};
    ASSERT_EQ(SendCommand(QM_CMD_FILESTART, 1, 1, 0, 0, 0, &info), 0);
    EXPECT_NE(TakeChecked(&pages[0]), "");
    EXPECT_EQ(TakePage(), std::optional<std::string>(""));
    EXPECT_TRUE(sandbox_.TempFiles("DEC").empty());
    const auto boxes = sandbox_.Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "デコードに失敗しました。");
    LetNextCome();
    EXPECT_NE(TakeChecked(&pages[2]), "");
    EXPECT_EQ(qm::test::State().nPageDone.load(), 0);  // three pages reached the delivery
}

INSTANTIATE_TEST_SUITE_P(Pages, UndecodablePageTest,
                         ::testing::Values(UndecodablePage{"WithoutPageInformation", false, {}},
                                           UndecodablePage{"UnknownCompression", true, {7, -1, -1}},
                                           UndecodablePage{"CompressionZero", true, {0, -1, -1}},
                                           UndecodablePage{"WidthZero", true, {-1, 0, -1}}),
                         [](const auto& p) { return std::string(p.param.name); });

// CANCEL forgets the pages it stops, records included, while their image
// data may still be arriving: a page completed in that moment has no record,
// which is the cancel's doing and no decode failure to show the user.
TEST_F(TransferTest, APageACancelCutOffShowsNoDecodeFailure) {
    const std::vector<Bitmap> pages = {MakePage(1728, 60, 25), MakePage(1728, 50, 26)};
    Answer("FILESTART", Record(8578, 0, "") + FileInfo(2) + PageRecords(pages[0], Coding::MH) +
                            PageRecords(pages[1], Coding::MMR, 0, 3000, /*withPageInfo=*/false));
    CommandResult info{};
    ASSERT_EQ(SendCommand(QM_CMD_FILESTART, 1, 1, 0, 0, 0, &info), 0);
    EXPECT_NE(TakeChecked(&pages[0], /*letNextCome=*/false), "");
    qm::test::State().bCancel = 1;  // as CANCEL sets it before it forgets the pages
    LetNextCome();
    EXPECT_EQ(TakePage(), std::optional<std::string>(""));
    EXPECT_TRUE(sandbox_.Boxes().empty());
    qm::test::State().bCancel = 0;
    LetNextCome();
}

TEST_F(TransferTest, LastPageWithoutInformationThenSilenceEndsWithTheWatchdog) {
    // The last page comes without its page information and the device never
    // sends the closing status: the host gets the page as a null block, and
    // the watchdog still ends the transfer.
    const Bitmap page = MakePage(1728, 40, 24);
    Answer("FILESTART", Record(8578, 0, "") + FileInfo(2) + PageRecords(page, Coding::MMR) +
                            PageRecords(page, Coding::MMR, 0, 3000, /*withPageInfo=*/false));
    CommandResult info{};
    ASSERT_EQ(SendCommand(QM_CMD_FILESTART, 1, 1, 0, 0, 0, &info), 0);
    EXPECT_NE(TakeChecked(&page), "");
    EXPECT_EQ(TakePage(), std::optional<std::string>(""));
    LetNextCome();
    EXPECT_TRUE(Eventually([] { return qm::test::State().watchdog.bWatch.load() == 1; }));
    // Let 20 s and more pass on the watchdog's clock.
    bool expired = false;
    for (int i = 0; i < 400 && !expired; ++i) {
        clock_->Advance(1000);
        expired = progress_.WaitFor(QM_MSG_TIMEOUT, nullptr, 20);
    }
    EXPECT_TRUE(expired);
}

TEST_F(TransferTest, APageWithoutItsHeightKeepsTheRowsThatDecoded) {
    const Bitmap page = MakePage(1728, 70, 41);
    Answer("FILESTART", Record(8578, 0, "") + FileInfo(1) +
                            PageRecords(page, Coding::MR, 0, 3000, true, Announced{-1, -1, 0}));
    CommandResult info{};
    ASSERT_EQ(SendCommand(QM_CMD_FILESTART, 1, 1, 0, 0, 0, &info), 0);
    const std::string path = TakePage().value_or("");
    ASSERT_NE(path, "");
    const auto bmp = test::FileBytes(path);
    ASSERT_GE(bmp.size(), 26u);
    std::int32_t height = 0;
    std::memcpy(&height, bmp.data() + 22, 4);  // the information header's height
    EXPECT_EQ(height, page.Height());
    EXPECT_TRUE(test::BmpHolds(bmp, page));
    DeleteFileA(path.c_str());
    LetNextCome();
}

TEST_F(TransferTest, ResentLastPacketIsNoPageOfItsOwn) {
    const std::vector<Bitmap> pages = {MakePage(1728, 60, 31), MakePage(1728, 50, 32), MakePage(1728, 40, 33)};
    std::string first = PageRecords(pages[0], Coding::MH, 0, 500);
    const std::size_t lastPacket = first.rfind("%-123S");  // the start of the page's last record
    ASSERT_NE(lastPacket, std::string::npos);
    const std::string resent = first.substr(lastPacket);
    Answer("FILESTART", Record(8578, 0, "") + FileInfo(3) + first + resent + PageRecords(pages[1], Coding::MR) +
                            PageRecords(pages[2], Coding::MMR));
    CommandResult info{};
    ASSERT_EQ(SendCommand(QM_CMD_FILESTART, 1, 1, 0, 0, 0, &info), 0);
    for (const Bitmap& page : pages) EXPECT_NE(TakeChecked(&page), "");
    EXPECT_EQ(qm::test::State().nPageDone.load(), 0);
    EXPECT_EQ(qm::test::State().bWaitData.load(), 0);  // the file ended with its third page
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
    EXPECT_TRUE(test::BmpHolds(test::FileBytes(path), page));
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
    TakeChecked(&page);  // page 1 taken normally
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
        device_->ClearAnswers();
        Answer("FILESTART", Record(8578, 0, "") + FileInfo(1) + records);
        CommandResult info{};
        ASSERT_EQ(SendCommand(QM_CMD_FILESTART, 1, 1, 0, 0, 0, &info), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        const auto start = std::chrono::steady_clock::now();
        ClosePort();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << delayMs;
        EXPECT_TRUE(sandbox_.TempFiles("IMD").empty()) << delayMs;
        EXPECT_TRUE(sandbox_.TempFiles("DEC").empty()) << delayMs;
        ASSERT_EQ(OpenWithProgress(), 0);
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
