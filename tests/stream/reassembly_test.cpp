// The record handler: status, notices, file and page information, and image
// data packets reassembled into page files that are then delivered.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "command/job.h"
#include "exports/connection.h"
#include "support/connection_access.h"
#include "pipeline/hide_dialog.h"
#include "quelmorn/quelmorn.h"
#include "resources/resources.h"
#include "base/data_block.h"
#include "stream/extra_string.h"
#include "stream/record_handler.h"
#include "support/test_support.h"

namespace qm {
namespace {

using test::Words;

// Hands finished records straight to HandleRecord, without the byte parser, and checks what the
// handler and the delivery make of them. ReassemblyTest::Handle wraps the data in a CDataBlock,
// calls the handler and gives the completed page, if there is one, to dialog_.PassOn, all on the
// test's thread. The effects show up as messages to two host windows, as events, as temporary page
// files and in the library's one connection state, which SetUp wires to this fixture and TearDown
// releases. A test that delivers a page sets nextEvent_ before its last packet.
std::unique_ptr<CDataBlock> Block(int code, const std::string& data) {
    auto block = std::make_unique<CDataBlock>(code, 0, static_cast<int>(data.size()));
    block->CopyIn(reinterpret_cast<const std::uint8_t*>(data.data()));
    return block;
}

std::string FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class ReassemblyTest : public ::testing::Test {
protected:
    void SetUp() override {
        qm::test::State().hInstance = RegisterResources();
        qm::test::State().ResetTransfer();
        qm::test::State().ResetImageData();
        qm::test::State().hWnd = main_.hwnd();
        qm::test::State().hDSWnd = progress_.hwnd();
        // The page event is manual-reset and stays set until someone resets it; the next-page
        // event is auto-reset, so one SetEvent lets one wait through.
        bmpEvent_ = CreateEventA(nullptr, 1, 0, nullptr);
        nextEvent_ = CreateEventA(nullptr, 0, 0, nullptr);
        qm::test::State().hBmpEvent = bmpEvent_;
        qm::test::State().hNextEvent = nextEvent_;
        PublishHideDialog(qm::test::State(), &dialog_);
        // Has to come after ResetImageData, which sets bWaitData to 0; without the flag the
        // handler drops image packets.
        qm::test::State().bWaitData = 1;
    }
    void TearDown() override {
        qm::test::State().ResetImageData();
        // The exchange takes an announced but uncollected page out of the state, so its block is
        // taken once and its file deleted with it.
        if (HGLOBAL block = qm::test::State().hBmpPath.exchange(nullptr)) {
            DeleteFileA(test::TakeBlock(reinterpret_cast<LPARAM>(block)).c_str());
        }
        // The state holds a pointer to dialog_, a member of this fixture, so it must be withdrawn
        // before the fixture is destroyed.
        PublishHideDialog(qm::test::State(), nullptr);
        qm::test::State().ResetTransfer();
        qm::test::State().hWnd = nullptr;
        qm::test::State().hBmpEvent = nullptr;
        qm::test::State().hNextEvent = nullptr;
        CloseHandle(bmpEvent_);
        CloseHandle(nextEvent_);
    }
    // Hands a record to the handler; true when it was consumed.
    bool Handle(int code, const std::string& data) {
        auto block = Block(code, data);
        CompletedPage page;
        // The handler gets the owning pointer itself: 0 means consumed and the block taken,
        // anything else means the block is still here for the caller.
        const int kept = HandleRecord(qm::test::State(), block, &page);
        EXPECT_EQ(kept == 0, block == nullptr);
        dialog_.PassOn(page);
        return kept == 0;
    }
    // The three words in front are 6 bytes, and the payload starts behind them. Flag 1 leaves the
    // page open, 3 ends it.
    void Packet(int flag, int sequence, const std::string& payload) {
        EXPECT_TRUE(Handle(8645, Words({flag, sequence, 0}) + payload));
    }
    void PageInfo(int compress, int width, int height, int size) {
        EXPECT_TRUE(Handle(8643, Words({0, 0, compress, 0, 1, width, height, size})));
    }
    // lParams of the messages with this id and wParam taken from a window.
    static std::vector<LPARAM> Params(test::HostWindow& window, UINT message, WPARAM wParam) {
        std::vector<LPARAM> params;
        for (const MSG& m : window.Drain()) {
            if (m.message == message && m.wParam == wParam) params.push_back(m.lParam);
        }
        return params;
    }
    std::string OpenPageBytes() {
        qm::test::State().page.fileImage.Flush();
        return FileBytes(qm::test::State().page.szImagePath);
    }

    test::Sandbox sandbox_;
    std::shared_ptr<test::ScaledClock> clock_ = std::make_shared<test::ScaledClock>(1000);
    test::ClockScope clockScope_{clock_};
    test::HostWindow main_;
    test::HostWindow progress_;
    CHideDialog dialog_{qm::test::State()};
    HANDLE bmpEvent_ = nullptr;
    HANDLE nextEvent_ = nullptr;
};

TEST_F(ReassemblyTest, PacketsInOrderMakeOnePageAndOneDelivery) {
    PageInfo(0, 16, 2, 12);
    // wParam 1 marks the announcement of a page and carries its data size, 12; packets report with
    // wParam 0 and their number.
    EXPECT_EQ(Params(progress_, QM_MSG_PROGRESS, 1), std::vector<LPARAM>{12});
    Packet(1, 1, "abc");
    EXPECT_EQ(dialog_.m_bWatch.load(), 1);
    Packet(1, 2, "defg");
    EXPECT_EQ(OpenPageBytes(), "abcdefg");
    EXPECT_EQ(sandbox_.TempFiles("IMD").size(), 1u);
    // Delivery runs inside the next Packet call, on this same thread, so the event must be set
    // already; nobody could set it during the wait.
    SetEvent(nextEvent_);  // the host lets the page go
    Packet(3, 3, "h");
    EXPECT_EQ(Params(progress_, QM_MSG_PROGRESS, 0), (std::vector<LPARAM>{1, 2, 3}));
    EXPECT_TRUE(Params(progress_, QM_MSG_PACKET_LOST, 0).empty());
    EXPECT_EQ(Params(main_, QM_MSG_FIRST_PAGE, 0), std::vector<LPARAM>{0});
    EXPECT_EQ(WaitForSingleObject(bmpEvent_, 0), WAIT_OBJECT_0);
    EXPECT_EQ(qm::test::State().page.szImagePath[0], '\0');
    EXPECT_EQ(qm::test::State().page.nPacketNo.load(), 0);
    EXPECT_EQ(qm::test::State().bSendPic.load(), 0);
    EXPECT_TRUE(sandbox_.TempFiles("IMD").empty());
    EXPECT_TRUE(sandbox_.Traced("image data finish\n"));
}

TEST_F(ReassemblyTest, GapInPacketNumbersIsReportedAndTheCountFollows) {
    Packet(1, 1, "a");
    Packet(1, 2, "b");
    // Packet 3 was due: the trace names the missing number, the message the one that came, 4. Its
    // bytes are kept, and counting goes on from 4, so 5 is no second loss.
    Packet(1, 4, "d");
    Packet(1, 5, "e");
    EXPECT_TRUE(sandbox_.Traced("Package Lose 3!\n"));
    const std::vector<MSG> messages = progress_.Drain();
    std::vector<std::pair<UINT, LPARAM>> seen;
    for (const MSG& m : messages) seen.emplace_back(m.message, m.lParam);
    // Order matters here: the loss is posted ahead of the progress for the packet that revealed
    // it.
    EXPECT_EQ(seen, (std::vector<std::pair<UINT, LPARAM>>{{QM_MSG_PROGRESS, 1},
                                                           {QM_MSG_PROGRESS, 2},
                                                           {QM_MSG_PACKET_LOST, 4},
                                                           {QM_MSG_PROGRESS, 4},
                                                           {QM_MSG_PROGRESS, 5}}));
    EXPECT_EQ(OpenPageBytes(), "abde");
}

TEST_F(ReassemblyTest, FirstPacketNumberedFive) {
    Packet(1, 5, "x");
    Packet(1, 6, "y");
    EXPECT_EQ(Params(progress_, QM_MSG_PACKET_LOST, 0), std::vector<LPARAM>{5});
    EXPECT_EQ(qm::test::State().page.nPacketNo.load(), 6);
}

TEST_F(ReassemblyTest, PacketNumbersWrapAfter65535WithoutALoss) {
    Packet(1, 65534, "a");  // reported: the count starts at 1
    Packet(1, 65535, "b");
    // Numbers are 16 bits wide: 65535 + 1 is 65536, whose low 16 bits are 0, so 0 is the number
    // due.
    Packet(1, 0, "c");
    Packet(1, 1, "d");
    Packet(1, 3, "f");  // a real gap after the wrap is still reported
    EXPECT_EQ(Params(progress_, QM_MSG_PACKET_LOST, 0), (std::vector<LPARAM>{65534, 3}));
    EXPECT_EQ(OpenPageBytes(), "abcdf");
}

TEST_F(ReassemblyTest, PacketWithoutImageBytesStillCounts) {
    Packet(1, 1, "");
    Packet(1, 2, "z");
    EXPECT_EQ(Params(progress_, QM_MSG_PROGRESS, 0), (std::vector<LPARAM>{1, 2}));
    EXPECT_EQ(OpenPageBytes(), "z");
}

TEST_F(ReassemblyTest, CancelSilencesProgressButNotLossOrData) {
    qm::test::State().bCancel = 1;
    // Packet 1 posts nothing under bCancel. Packet 3 comes where 2 was due and posts the loss, but
    // no progress.
    Packet(1, 1, "a");
    Packet(1, 3, "c");
    const std::vector<MSG> messages = progress_.Drain();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].message, static_cast<UINT>(QM_MSG_PACKET_LOST));
    EXPECT_EQ(OpenPageBytes(), "ac");
}

TEST_F(ReassemblyTest, WithoutProgressWindowPageInfoWaitsThenGoesOn) {
    // progress_ still exists but the state no longer knows it, so the handler waits for a window
    // in vain, gives up after at least 10000 on the scaled clock and still queues the page.
    qm::test::State().hDSWnd = nullptr;
    const auto slept = clock_->Slept();
    PageInfo(3, 1728, 100, 900);
    EXPECT_GE(clock_->Slept() - slept, 10000u);
    EXPECT_EQ(qm::test::State().lstPage.GetCount(), 1u);
    Packet(1, 7, "q");
    EXPECT_TRUE(progress_.Drain().empty());
    EXPECT_TRUE(sandbox_.Traced("Handl of Process = 0,i = 1000"));
}

TEST_F(ReassemblyTest, PageInfoFillsThePageRecord) {
    EXPECT_TRUE(Handle(8643, Words({0xFFFF, 2, 3, 4, 2, 1728, 2200, 40000})));
    std::unique_ptr<qm::PageInfo> page = qm::test::State().lstPage.RemoveHead();
    ASSERT_TRUE(page);
    // Both 0xFFFF and 40000 lie above 32767, so the words must be read as unsigned; as a signed
    // 16-bit value 40000 would be -25536.
    EXPECT_EQ(page->wInfo0, 0xFFFF);
    EXPECT_EQ(page->nInfo1, 2);
    EXPECT_EQ(page->nCompress, 3);
    EXPECT_EQ(page->nResolution, 2);
    EXPECT_EQ(page->nWidth, 1728);
    EXPECT_EQ(page->nHeight, 2200);
    EXPECT_EQ(page->nDataSize, 40000);
}

TEST_F(ReassemblyTest, ScanStatusPostsItsBlockAndSetsTheWaitFlag) {
    // Each row is status, detail sent, detail expected in the block, and bWaitData afterwards.
    // Status 1 gives detail 0 and a flag of 1, even when 9 was sent; status 5 passes the 9 on and
    // clears the flag.
    for (auto [status, detail, blockDetail, waitData] :
         {std::tuple{1, 9, 0, 1}, {5, 9, 9, 0}, {1, 0, 0, 1}}) {
        // Starts from the opposite value, so the check fails if the handler leaves the flag alone.
        qm::test::State().bWaitData = 1 - waitData;
        dialog_.SetWatch(1);
        EXPECT_TRUE(Handle(8448, Words({status, detail})));
        EXPECT_EQ(qm::test::State().bWaitData.load(), waitData);
        EXPECT_EQ(dialog_.m_bWatch.load(), 0);
        const std::vector<LPARAM> blocks = Params(main_, QM_MSG_SCAN_STATUS, 0);
        ASSERT_EQ(blocks.size(), 1u);
        const std::string bytes = test::TakeBlock(blocks[0]);
        ASSERT_EQ(bytes.size(), 4u);
        std::uint16_t words[2];
        std::memcpy(words, bytes.data(), 4);
        EXPECT_EQ(words[0], status);
        EXPECT_EQ(words[1], blockDetail);
    }
}

TEST_F(ReassemblyTest, DeviceNoticeIsPostedAlways) {
    qm::test::State().bWaitData = 0;
    EXPECT_TRUE(Handle(8449, Words({0x2A})));
    EXPECT_EQ(Params(main_, QM_MSG_NOTICE, 0), std::vector<LPARAM>{0x2A});
}

TEST_F(ReassemblyTest, FileInformationGoesToTheHostOnlyInAScan) {
    // Eleven words: word 9 (byte 18) is the page total, 4, and word 10 (byte 20) is 0x0506. The
    // 32-byte block has them as 4-byte values at offsets 8 and 12, and zeros from 16 on.
    std::string data = Words({0x0102, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0x0506});
    EXPECT_FALSE(Handle(8642, data));  // a command waits for it
    qm::test::State().bFileMode = 1;
    EXPECT_TRUE(Handle(8642, data));
    EXPECT_EQ(qm::test::State().nPageTotal.load(), 4);
    const std::vector<LPARAM> blocks = Params(main_, QM_MSG_FILE_INFO, 0);
    ASSERT_EQ(blocks.size(), 1u);
    const std::string bytes = test::TakeBlock(blocks[0]);
    ASSERT_EQ(bytes.size(), 32u);
    std::uint16_t word0;
    std::uint32_t pages, word20;
    std::memcpy(&word0, bytes.data(), 2);
    std::memcpy(&pages, bytes.data() + 8, 4);
    std::memcpy(&word20, bytes.data() + 12, 4);
    EXPECT_EQ(word0, 0x0102);
    EXPECT_EQ(pages, 4u);
    EXPECT_EQ(word20, 0x0506u);
    EXPECT_EQ(bytes.substr(16), std::string(16, '\0'));
}

TEST_F(ReassemblyTest, WithoutWaitDataOnlyStatusAndNoticesAreConsumed) {
    qm::test::State().bWaitData = 0;
    qm::test::State().bFileMode = 1;
    for (int code : {8642, 8643, 8644, 8578, 2, 1, 8641}) {
        // 22 bytes are enough for the longest layout here, so a record is left alone because of
        // bWaitData and not for its length.
        EXPECT_FALSE(Handle(code, std::string(22, '\0'))) << code;
    }
    EXPECT_TRUE(Handle(8645, Words({3, 1, 0}) + "data"));  // dropped
    EXPECT_EQ(qm::test::State().page.szImagePath[0], '\0');
    EXPECT_TRUE(sandbox_.TempFiles().empty());
    qm::test::State().bWaitData = 1;
    for (int code : {8644, 8578, 2}) EXPECT_TRUE(Handle(code, "")) << code;
    EXPECT_FALSE(Handle(8641, ""));
}

TEST_F(ReassemblyTest, RecordsTooShortForTheirLayoutAreDropped) {
    qm::test::State().bFileMode = 1;
    // Each length is one byte short of the layout: 4, 2, 6, 22 and 16 bytes are needed. Such a
    // record still counts as consumed, but leaves no message, page or count.
    for (auto [code, length] : {std::pair{8448, 3}, {8449, 1}, {8645, 5}, {8642, 21}, {8643, 15}}) {
        EXPECT_TRUE(Handle(code, std::string(static_cast<std::size_t>(length), '\x01'))) << code;
    }
    EXPECT_TRUE(main_.Drain().empty());
    EXPECT_TRUE(progress_.Drain().empty());
    EXPECT_TRUE(qm::test::State().lstPage.IsEmpty());
    EXPECT_EQ(qm::test::State().page.nPacketNo.load(), 0);
}

TEST_F(ReassemblyTest, ResetImageDataThrowsTheOpenPageAway) {
    Packet(1, 1, "abc");
    ASSERT_EQ(sandbox_.TempFiles("IMD").size(), 1u);
    qm::test::State().ResetImageData();
    EXPECT_TRUE(sandbox_.TempFiles("IMD").empty());
    EXPECT_EQ(qm::test::State().page.szImagePath[0], '\0');
    EXPECT_EQ(qm::test::State().page.nPacketNo.load(), 0);
    EXPECT_EQ(qm::test::State().bWaitData.load(), 0);
    // With no page open only the counter, the flag and the path are cleared.
    qm::test::State().bWaitData = 1;
    qm::test::State().page.nPacketNo = 4;
    qm::test::State().lstPage.AddTail(std::make_unique<qm::PageInfo>());
    qm::test::State().ResetImageData();
    EXPECT_EQ(qm::test::State().page.nPacketNo.load(), 0);
    EXPECT_EQ(qm::test::State().bWaitData.load(), 0);
    EXPECT_EQ(qm::test::State().lstPage.GetCount(), 1u);
}

TEST_F(ReassemblyTest, PageFileThatCannotBeMadeLosesOnlyThatPage) {
    // The folder does not exist, so no page file can be created; the two packets are still
    // consumed, but no page is announced.
    platform::SetTempDirectory(sandbox_.TempDir() + "/gone");
    PageInfo(0, 8, 1, 1);
    Packet(1, 1, "a");
    Packet(3, 2, "b");
    EXPECT_TRUE(qm::test::State().lstPage.IsEmpty());  // its record went with it
    EXPECT_EQ(WaitForSingleObject(bmpEvent_, 0), WAIT_TIMEOUT);
    EXPECT_EQ(qm::test::State().page.szImagePath[0], '\0');
    platform::SetTempDirectory(sandbox_.TempDir());
    // The next page arrives normally.
    PageInfo(0, 8, 1, 1);
    SetEvent(nextEvent_);
    // A single packet with flag 3 is a whole page, and counting starts at 1 again.
    Packet(3, 1, "c");
    EXPECT_EQ(WaitForSingleObject(bmpEvent_, 0), WAIT_OBJECT_0);
}

}  // namespace
}  // namespace qm
