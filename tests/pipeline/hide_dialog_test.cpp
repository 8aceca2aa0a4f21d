// The poller's tick and its data watchdog, on a clock the test moves.
#include <gtest/gtest.h>

#include "command/job.h"
#include "exports/connection.h"
#include "support/connection_access.h"
#include "pipeline/hide_dialog.h"
#include "quelmorn/quelmorn.h"
#include "resources/resources.h"
#include "base/data_block.h"
#include "stream/extra_string.h"
#include "support/test_support.h"

namespace qm {
namespace {

// A record as queued for a command.
struct Rec {
    int code;
    int value;
    std::string data;
    bool operator==(const Rec&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Rec& r) {
    return out << "{" << r.code << "," << r.value << "," << r.data.size() << " bytes}";
}

// Calendar time that only the test moves.
class ManualClock : public platform::Clock {
public:
    DWORD TickCount() override { return static_cast<DWORD>(seconds_ * 1000); }
    std::int64_t Now() override { return seconds_; }
    void Sleep(DWORD) override {}
    void Set(std::int64_t seconds) { seconds_ = seconds; }

private:
    std::atomic<std::int64_t> seconds_{1000};
};

class PollerTest : public ::testing::Test {
protected:
    void SetUp() override {
        qm::test::State().hInstance = RegisterResources();
        qm::test::State().ResetTransfer();
        qm::test::State().hPort = CreateFileA(test::kPortName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                              nullptr);
        ASSERT_TRUE(qm::test::State().fileData.Open("c:\\Data.tmp", platform::OpenMode::WriteTruncate));
        qm::test::State().hDSWnd = progress_.hwnd();
        PublishHideDialog(qm::test::State(), &dialog_);
        dialog_.OnInitDialog();
    }
    void TearDown() override {
        PublishHideDialog(qm::test::State(), nullptr);
        qm::test::State().ResetImageData();
        qm::test::State().fileData.Close();
        CloseHandle(qm::test::State().hPort.exchange(INVALID_HANDLE_VALUE));
        qm::test::State().ResetTransfer();
        ClearResponseList(qm::test::State());
    }
    // One tick at calendar second `at`, the device having `bytes` ready.
    void TickAt(std::int64_t at, const std::string& bytes = "") {
        clock_->Set(at);
        device_->Feed(bytes);
        dialog_.OnTimer(kPollTimerId);
    }
    std::vector<Rec> Run(const std::vector<std::string>& reads);
    int TimeoutsPosted() {
        int n = 0;
        for (const MSG& m : progress_.Drain()) n += m.message == QM_MSG_TIMEOUT ? 1 : 0;
        return n;
    }

    test::Sandbox sandbox_;
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    test::ClockScope clockScope_{clock_};
    test::FakeDeviceScope device_;
    test::HostWindow progress_;
    CHideDialog dialog_{qm::test::State()};
};

TEST_F(PollerTest, WatchdogFiresOnlyAfterMoreThanTwentySeconds) {
    dialog_.SetWatch(1);
    TickAt(100);  // the first quiet tick only starts the spell
    EXPECT_EQ(dialog_.m_bTiming.load(), 1);
    TickAt(110);
    TickAt(120);  // exactly 20 s: not yet
    EXPECT_EQ(TimeoutsPosted(), 0);
    EXPECT_EQ(dialog_.m_bWatch.load(), 1);
    TickAt(121);
    EXPECT_EQ(TimeoutsPosted(), 1);
    EXPECT_EQ(dialog_.m_bWatch.load(), 0);
    EXPECT_EQ(dialog_.m_bTiming.load(), 0);
    TickAt(200);
    TickAt(300);
    EXPECT_EQ(TimeoutsPosted(), 0);  // no second report until armed again
}

TEST_F(PollerTest, ExpiryThrowsTheUnfinishedPageAway) {
    qm::test::State().hDSWnd = nullptr;
    qm::test::State().bWaitData = 1;
    TickAt(10, test::Packet(1, 1, "partial page"));
    ASSERT_EQ(sandbox_.TempFiles("IMD").size(), 1u);
    ASSERT_EQ(dialog_.m_bWatch.load(), 1);  // armed by the page's first packet
    TickAt(11);
    TickAt(40);
    EXPECT_TRUE(sandbox_.TempFiles("IMD").empty());
    EXPECT_EQ(qm::test::State().bWaitData.load(), 0);
    EXPECT_EQ(dialog_.m_bWatch.load(), 0);
    EXPECT_EQ(TimeoutsPosted(), 0);  // no progress window: nothing posted
}

TEST_F(PollerTest, CompleteRecordEndsTheQuietSpell) {
    dialog_.SetWatch(1);
    TickAt(100);
    TickAt(115, test::Record(8641, 0, ""));
    EXPECT_EQ(dialog_.m_bTiming.load(), 0);
    EXPECT_EQ(dialog_.m_bWatch.load(), 1);
    TickAt(125);  // a new spell starts here
    TickAt(145);
    EXPECT_EQ(TimeoutsPosted(), 0);
    TickAt(146);
    EXPECT_EQ(TimeoutsPosted(), 1);
}

TEST_F(PollerTest, HalfARecordIsAQuietTick) {
    dialog_.SetWatch(1);
    const std::string record = test::Record(8641, 0, "abcdef");
    TickAt(100, record.substr(0, 10));
    EXPECT_EQ(dialog_.m_bTiming.load(), 1);
    TickAt(121, record.substr(10, 5));
    EXPECT_EQ(TimeoutsPosted(), 1);
    // The half kept from before the quiet spell is dropped with the report:
    // the rest alone makes no record, the next whole record comes through.
    TickAt(122, record.substr(15));
    EXPECT_EQ(qm::test::State().lstResponse.GetCount(), 0u);
    TickAt(123, record);
    EXPECT_EQ(qm::test::State().lstResponse.GetCount(), 1u);
}

TEST_F(PollerTest, ArmingAgainKeepsTheSpellsStart) {
    dialog_.SetWatch(1);
    TickAt(100);
    TickAt(110);
    dialog_.SetWatch(1);
    TickAt(121);
    EXPECT_EQ(TimeoutsPosted(), 1);
}

TEST_F(PollerTest, DisarmedWatchdogNeverFires) {
    TickAt(100);
    TickAt(1000);
    EXPECT_EQ(dialog_.m_bTiming.load(), 0);
    dialog_.SetWatch(1);
    TickAt(1001);
    dialog_.SetWatch(0);
    TickAt(2000);
    EXPECT_EQ(TimeoutsPosted(), 0);
}

TEST_F(PollerTest, UniformReadsAreDiscardedButTraced) {
    TickAt(1, "%");
    TickAt(2, std::string(5000, '\xFF'));
    TickAt(3, std::string(5000, '\0'));
    EXPECT_EQ(dialog_.m_pBuffer, nullptr);
    EXPECT_EQ(qm::test::State().bAppend, 0);
    TickAt(4, "%-");  // two different bytes go on to the parser
    EXPECT_NE(dialog_.m_pBuffer, nullptr);
    EXPECT_EQ(qm::test::State().bAppend, 1);
    qm::test::State().fileData.Flush();
    EXPECT_EQ(sandbox_.ReadTrace("Data.tmp"),
              "%" + std::string(5000, '\xFF') + std::string(5000, '\0') + "%-");
}

TEST_F(PollerTest, ReadsAtMostFiveThousandBytesPerTick) {
    device_->Feed(std::string(12000, 'x') + "y");
    dialog_.OnTimer(kPollTimerId);
    dialog_.OnTimer(kPollTimerId);
    EXPECT_FALSE(device_->Drained());
    dialog_.OnTimer(kPollTimerId);
    EXPECT_TRUE(device_->Drained());
}

TEST_F(PollerTest, FailedReadIsAQuietTick) {
    dialog_.SetWatch(1);
    device_->failRead = true;
    TickAt(100, "whatever");
    EXPECT_EQ(dialog_.m_bTiming.load(), 1);
}

TEST(IsUniformTest, ComparesEveryByteWithTheFirst) {
    const std::uint8_t data[] = {7, 7, 7, 8};
    EXPECT_EQ(CHideDialog::IsUniform(data, 0), 1);
    EXPECT_EQ(CHideDialog::IsUniform(data, 1), 1);
    EXPECT_EQ(CHideDialog::IsUniform(data, 3), 1);
    EXPECT_EQ(CHideDialog::IsUniform(data, 4), 0);
}

// ---------------------------------------------------------------------------
// Reads whose bytes are all equal: idle fill, or record bytes.
// ---------------------------------------------------------------------------

using test::Record;
using test::Words;

const std::string kA = Record(8641, 7, Words({1, 2, 3}));
const std::string kB = Record(8649, 0x1234, "");
const Rec kRecA{8641, 7, Words({1, 2, 3})};
const Rec kRecB{8649, 0x1234, ""};

// One tick per read; the records queued as replies.
std::vector<Rec> PollerTest::Run(const std::vector<std::string>& reads) {
    for (const std::string& read : reads) TickAt(1000, read);
    std::vector<Rec> records;
    while (auto r = qm::test::State().lstResponse.RemoveHead()) {
        records.push_back({r->m_nCode, r->m_nValue,
                           std::string(reinterpret_cast<char*>(r->m_pData.get()),
                                       static_cast<std::size_t>(r->m_nLength))});
    }
    return records;
}

std::string BadEnd() {
    std::string r = Record(8641, 0, "xyz");
    r[r.size() - 1] = 'T';
    return r;
}

// Records whose data hold long runs of 0xFF and 0x00 (white lines of coded
// pages), between short varied stretches.
std::vector<std::string> RunRecords() {
    std::vector<std::string> records;
    for (int i = 0; i < 4; ++i) {
        std::string data;
        for (int part = 0; part < 3; ++part) {
            data += std::string(static_cast<std::size_t>(700 + 600 * i + 37 * part), part % 2 ? '\0' : '\xFF');
            for (int k = 0; k < 5 + i; ++k) data += static_cast<char>('a' + (k * 7 + i) % 26);
        }
        records.push_back(Record(8641, i, data));
    }
    records.push_back(kA);  // a short one, and one without data
    records.push_back(kB);
    return records;
}

std::vector<Rec> Expected(const std::vector<std::string>& records) {
    std::vector<Rec> expected;
    for (const std::string& r : records) {
        expected.push_back({(static_cast<std::uint8_t>(r[6]) << 8) | static_cast<std::uint8_t>(r[7]),
                            (static_cast<std::uint8_t>(r[8]) << 8) | static_cast<std::uint8_t>(r[9]),
                            r.substr(12, r.size() - 20)});
    }
    return expected;
}

std::string Joined(const std::vector<std::string>& parts) {
    std::string all;
    for (const std::string& p : parts) all += p;
    return all;
}

std::vector<std::string> Cut(const std::string& stream, std::size_t size) {
    std::vector<std::string> reads;
    for (std::size_t at = 0; at < stream.size(); at += size) reads.push_back(stream.substr(at, size));
    return reads;
}

TEST_F(PollerTest, EveryReadSizeFromOneToFiveThousandKeepsEveryRecord) {
    const std::vector<std::string> records = RunRecords();
    const std::string stream = Joined(records);
    const std::vector<Rec> expected = Expected(records);
    for (std::size_t size = 1; size <= 5000; ++size) {
        ASSERT_EQ(Run(Cut(stream, size)), expected) << "reads of " << size << " bytes";
        ASSERT_EQ(qm::test::State().bAppend, 0) << "reads of " << size << " bytes";
    }
}

struct Fill {
    char byte;
    std::size_t length;
};

// Cuts the stream into reads of 3 to 40 bytes, none of them uniform, and puts
// reads of fill between them: between records and inside them.
std::vector<std::string> WithFill(const std::string& stream, const std::vector<Fill>& fills) {
    std::vector<std::string> reads;
    std::size_t at = 0;
    std::size_t turn = 0;
    while (at < stream.size()) {
        std::size_t size = std::min<std::size_t>(3 + (turn * 13) % 38, stream.size() - at);
        while (at + size < stream.size() &&
               CHideDialog::IsUniform(reinterpret_cast<const std::uint8_t*>(stream.data() + at),
                                      static_cast<int>(size)) == 1) {
            ++size;
        }
        reads.push_back(stream.substr(at, size));
        at += size;
        const Fill& fill = fills[turn++ % fills.size()];
        reads.push_back(std::string(fill.length, fill.byte));
    }
    return reads;
}

TEST_F(PollerTest, IdleFillBetweenAndInsideRecordsIsDropped) {
    // Records whose data vary enough that no read of theirs is uniform.
    std::vector<std::string> records;
    for (int i = 0; i < 6; ++i) {
        std::string data;
        for (int k = 0; k < 300 * i + 5; ++k) data += static_cast<char>(k * 31 + i);
        records.push_back(Record(8641, i, data));
    }
    records.push_back(kB);
    const std::string stream = Joined(records);
    const std::vector<Fill> fillSets[] = {
        {{'\0', 1}}, {{'\xFF', 1}}, {{'\0', 2}, {'\xFF', 63}}, {{'\xFF', 5000}}, {{'\0', 5000}, {'\xFF', 1}},
        {{'\0', 64}, {'\0', 65}, {'\xFF', 2}, {'\xFF', 5000}}};
    for (const auto& fills : fillSets) {
        const std::vector<std::string> reads = WithFill(stream, fills);
        EXPECT_EQ(Run(reads), Expected(records)) << "fill of " << fills[0].length << " bytes first";
        EXPECT_EQ(qm::test::State().bAppend, 0);
    }
    // Fill inside the start marker and inside the header.
    EXPECT_EQ(Run({std::string(5000, '\xFF'), kA.substr(0, 3), std::string(3, '\0'), kA.substr(3, 6),
                   std::string(9, '\xFF'), kA.substr(9)}),
              (std::vector<Rec>{kRecA}));
}

TEST_F(PollerTest, ALoneMarkerByteIsKeptNotTakenForFill) {
    // One-byte reads are all uniform; a '%' can start a record.
    std::vector<std::string> reads = Cut(kA, 1);
    reads.insert(reads.begin(), std::string(5000, '\0'));
    EXPECT_EQ(Run(reads), (std::vector<Rec>{kRecA}));
    EXPECT_EQ(qm::test::State().bAppend, 0);
}

TEST_F(PollerTest, ARecordFittingNeitherReadingIsDroppedAsDamaged) {
    // A uniform read inside a record whose end mark is wrong whether it is
    // kept or dropped: the record goes, the next one arrives.
    const std::string bad = BadEnd();
    EXPECT_EQ(Run({bad.substr(0, 14), std::string(6, '\xFF'), bad.substr(14), kB}), (std::vector<Rec>{kRecB}));
    EXPECT_EQ(qm::test::State().bAppend, 0);
    EXPECT_EQ(dialog_.m_pBuffer, nullptr);
}

TEST_F(PollerTest, EndlessFillBehindAnUnfinishedRecordDoesNotGrowTheRest) {
    // A record announcing 60000 bytes, cut off, then nothing but fill.
    const std::string head = "%-123S" + Words({8641, 0, 60000}) + "abcdefgh";
    std::vector<std::string> reads{head};
    for (int i = 0; i < 40; ++i) reads.push_back(std::string(5000, i % 2 ? '\xFF' : '\0'));
    EXPECT_TRUE(Run(reads).empty());
    ASSERT_NE(dialog_.m_pBuffer, nullptr);
    EXPECT_LE(dialog_.m_pBuffer->m_nLength, kMaxRecordLength + 5000);
    // Whatever comes next is still parsed.
    EXPECT_EQ(Run(Cut(std::string(70000, 'x') + kA, 5000)), std::vector<Rec>{kRecA});
}

}  // namespace
}  // namespace qm
