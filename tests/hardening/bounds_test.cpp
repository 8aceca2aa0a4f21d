// Memory and disk stay bounded whatever the device sends: unclaimed replies,
// page records without pages, length fields of 65535, records that never
// complete and pages that never end.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "emulator/bitmap.h"
#include "emulator/fax_coding.h"
#include "quelmorn/quelmorn.h"
#include "support/connection_access.h"
#include "support/receive_fixture.h"

namespace qm::hardening {
namespace {

using test::Record;
using test::Words;

// The host lets every page go.
class BoundsTest : public test::ReceiveFixture {
protected:
    BoundsTest() : ReceiveFixture(/*hostLetsEveryPageGo=*/true) {}
};

TEST_F(BoundsTest, UnclaimedRepliesKeepOnlyTheNewest) {
    std::string stream;
    for (int i = 0; i < 1000; ++i) stream += Record(8641, i, std::string(100, 'r'));
    stream += Record(8649, 7, "last");
    Feed(stream);
    EXPECT_EQ(qm::test::State().lstResponse.GetCount(), kMaxQueuedReplies);
    EXPECT_TRUE(sandbox_.Traced("reply list full: unclaimed reply 8641 dropped\n"));
    // The reply that came last is still there for its command.
    std::unique_ptr<CDataBlock> reply;
    ASSERT_EQ(WaitResponse(qm::test::State(), 8649, &reply, 0), 1);
    EXPECT_EQ(reply->m_nValue, 7);
    // The oldest kept reply is one of the newest that came.
    auto oldest = qm::test::State().lstResponse.RemoveHead();
    ASSERT_NE(oldest, nullptr);
    EXPECT_EQ(oldest->m_nValue, 1000 - static_cast<int>(kMaxQueuedReplies) + 1);
}

TEST_F(BoundsTest, StatusAndNoticesNobodyAskedForStayBounded) {
    // A device that keeps reporting while the host sends no command: the
    // main window holds a bounded number of its messages (and of their
    // blocks); after the host's next command they come again.
    std::string stream;
    for (int i = 0; i < 2000; ++i) stream += Record(8449, 0, Words({1})) + Record(8448, 0, Words({2, i}));
    const auto postedNow = [&] {
        Feed(stream);
        int posted = 0;
        for (const MSG& m : main_.Drain()) {
            if (m.message == QM_MSG_SCAN_STATUS) GlobalFree(reinterpret_cast<HGLOBAL>(m.lParam));
            posted += m.message == QM_MSG_SCAN_STATUS || m.message == QM_MSG_NOTICE;
        }
        return posted;
    };
    const int first = postedNow();
    EXPECT_GT(first, 0);
    EXPECT_LE(first, 100);
    EXPECT_EQ(postedNow(), 0);
    // The host's next command: what the device reports is its business again.
    EXPECT_EQ(SendCommand(QM_CMD_VERSION, 0, 0, 0, 0, 0, nullptr), QM_ERR_WRITE);  // no device open
    EXPECT_EQ(postedNow(), first);
}

TEST_F(BoundsTest, PageRecordsWithoutPagesStayBounded) {
    qm::test::State().bWaitData = 1;
    std::string stream;
    for (int i = 0; i < 500; ++i) stream += Record(8643, 0, Words({0, 0, 3, 0, 0, 64, 1, i}));
    Feed(stream);
    EXPECT_EQ(qm::test::State().lstPage.GetCount(), 16u);
    EXPECT_TRUE(sandbox_.Traced("page list full: the oldest page record dropped\n"));
    // The kept records are the newest ones.
    auto oldest = qm::test::State().lstPage.RemoveHead();
    ASSERT_NE(oldest, nullptr);
    EXPECT_EQ(oldest->nDataSize, 500 - 16);
}

// The receive buffer keeps at most one cut-off record (whose length field is
// at most 65535) and the read that follows it.
constexpr int kMaxKeptBytes = 65535 + kReadBufferSize;

TEST_F(BoundsTest, LengthFieldOf65535RepeatedKeepsTheBufferBounded) {
    const std::string header = "%-123S" + Words({8641, 0, 65535});
    std::string stream;
    while (stream.size() < 2'000'000) stream += header + std::string(1000, 'x');
    int most = 0;
    for (std::size_t at = 0; at < stream.size(); at += kReadBufferSize) {
        Feed(stream.substr(at, kReadBufferSize));
        most = std::max(most, KeptBytes());
    }
    EXPECT_GT(most, 60000);  // each header did wait for its 65535 bytes
    EXPECT_LE(most, kMaxKeptBytes);
    EXPECT_TRUE(qm::test::State().lstResponse.IsEmpty());
    // A good record behind the flood still comes through once the last false
    // header's length has passed.
    Feed(std::string(65535, 'y') + Record(8641, 3, "ok"));
    std::unique_ptr<CDataBlock> reply;
    ASSERT_EQ(WaitResponse(qm::test::State(), 8641, &reply, 0), 1);
    EXPECT_EQ(reply->m_nValue, 3);
}

TEST_F(BoundsTest, RecordThatNeverCompletesHoldsLessThanItsLength) {
    Feed("%-123S" + Words({8645, 0, 65535}));
    for (int i = 0; i < 100; ++i) Feed(std::string(600, static_cast<char>(i)));
    EXPECT_LE(KeptBytes(), 65535);
    EXPECT_GT(KeptBytes(), 60000);
}

TEST_F(BoundsTest, PageThatNeverEndsIsCutAtItsCapAndTheNextPageComes) {
    qm::test::State().bWaitData = 1;
    qm::test::State().bFileMode = 1;
    ASSERT_TRUE(Handle(8643, Words({0, 0, 1, 0, 0, 64, 1, 0})));
    const std::string payload(65509, '\0');  // the largest packet a record can carry
    int sequence = 0;
    while (sandbox_.TempFiles("IMD").size() == 1 || sequence == 0) {
        ASSERT_TRUE(Handle(8645, Words({1, ++sequence, 0}) + payload));
        ASSERT_LT(sequence, 2000);
    }
    // The page file went when the page passed 64 MiB.
    EXPECT_LE(static_cast<std::int64_t>(sequence - 1) * 65509, std::int64_t{64} << 20);
    EXPECT_GT(static_cast<std::int64_t>(sequence) * 65509, std::int64_t{64} << 20);
    EXPECT_TRUE(sandbox_.TempFiles("IMD").empty());
    // The rest of the lost page makes no new file; its last packet ends it
    // and takes its record along.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(Handle(8645, Words({1, ++sequence, 0}) + payload));
    EXPECT_TRUE(sandbox_.TempFiles("IMD").empty());
    ASSERT_TRUE(Handle(8645, Words({3, ++sequence, 0}) + payload));
    EXPECT_TRUE(qm::test::State().lstPage.IsEmpty());
    EXPECT_EQ(qm::test::State().page.szImagePath[0], '\0');
    EXPECT_EQ(WaitForSingleObject(bmpEvent_, 0), WAIT_TIMEOUT);

    // A sound page after it is delivered.
    emulator::Bitmap page(64, 8);
    page.FillRect(8, 2, 20, 3);
    const std::vector<std::uint8_t> bytes = emulator::EncodePage(page, emulator::Coding::MH);
    const std::string coded(bytes.begin(), bytes.end());
    ASSERT_TRUE(Handle(8643, Words({0, 0, 1, 0, 0, 64, 8, 1})));
    ASSERT_TRUE(Handle(8645, Words({3, 1, 0}) + coded));
    ASSERT_EQ(WaitForSingleObject(bmpEvent_, 0), WAIT_OBJECT_0);
    HGLOBAL block = nullptr;
    WaitForBmp(&block);
    ASSERT_NE(block, nullptr);
    const std::string path = test::TakeBlock(reinterpret_cast<LPARAM>(block)).c_str();
    EXPECT_TRUE(platform::FileExists(path.c_str()));
    DeleteFileA(path.c_str());
}

}  // namespace
}  // namespace qm::hardening
