// Cutting framed records out of the device's byte stream, whatever the reads'
// boundaries, and the record trace.
#include <gtest/gtest.h>

#include "command/job.h"
#include "support/connection_access.h"
#include "pipeline/hide_dialog.h"
#include "resources/resources.h"
#include "base/data_block.h"
#include "stream/extra_string.h"
#include "support/test_support.h"

namespace qm {
namespace {

using test::Record;
using test::Words;

// Feeds hand-cut chunks of device bytes to CHideDialog::ParseChunk and compares the records that
// land in the connection's response list with the expected code, value and data. ParserTest
// carries this path: Run feeds the chunks and drains the list into Rec values, and Trace reads
// back what was written to the trace file. What a read leaves unfinished stays in the dialog's
// m_pBuffer, with bAppend set, until later chunks complete it. The connection state is shared by
// the whole process, so SetUp and TearDown clear it around each test. The last two tests work on
// CExtraString directly.
struct Rec {
    int code;
    int value;
    std::string data;
    bool operator==(const Rec&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Rec& r) {
    return out << "{" << r.code << "," << r.value << "," << r.data.size() << " bytes}";
}

class ParserTest : public ::testing::Test {
protected:
    void SetUp() override {
        qm::test::State().hInstance = RegisterResources();
        qm::test::State().bWaitData = 0;
        qm::test::State().bAppend = 0;
        ClearResponseList(qm::test::State());
        // A failed ASSERT in SetUp keeps the test body from running, so no test parses without its
        // trace file.
        ASSERT_TRUE(qm::test::State().fileDataID.Open("c:\\DataID.tmp", platform::OpenMode::WriteTruncate));
    }
    void TearDown() override {
        qm::test::State().fileDataID.Close();
        ClearResponseList(qm::test::State());
        qm::test::State().bAppend = 0;
    }
    // Feeds the chunks as the poller would and returns the queued records.
    std::vector<Rec> Run(const std::vector<std::string>& chunks) {
        for (const std::string& chunk : chunks) {
            dialog_.ParseChunk(reinterpret_cast<const std::uint8_t*>(chunk.data()),
                               static_cast<DWORD>(chunk.size()));
        }
        std::vector<Rec> records;
        while (auto r = qm::test::State().lstResponse.RemoveHead()) {
            // The data may hold zero bytes, as the words 1, 2, 3 do, so the string is built from
            // m_nLength and not up to a NUL.
            records.push_back({r->m_nCode, r->m_nValue,
                               std::string(reinterpret_cast<char*>(r->m_pData.get()),
                                           static_cast<std::size_t>(r->m_nLength))});
        }
        return records;
    }
    std::string Trace() {
        // Bytes still buffered in the open file would be missing from what the sandbox reads,
        // hence the flush first.
        qm::test::State().fileDataID.Flush();
        return sandbox_.ReadTrace("DataID.tmp");
    }

    // Declared before dialog_, so the sandbox is in place before the dialog is built and goes
    // after it.
    test::Sandbox sandbox_;
    CHideDialog dialog_{qm::test::State()};
};

// 26 bytes in all: 6 of start marker, 6 for code, value and length, 6 of data, 2 more, and 6 of
// end marker. The cuts in the table below count on these offsets: the header ends at 12.
const std::string kA = Record(8641, 7, Words({1, 2, 3}));
const std::string kB = Record(8649, 0x1234, "");
const Rec kRecA{8641, 7, Words({1, 2, 3})};
const Rec kRecB{8649, 0x1234, ""};

struct StreamCase {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<Rec> records;
    int append;  // qm::test::State().bAppend afterwards
};

class ParserTableTest : public ParserTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(ParserTableTest, CutsTheExpectedRecords) {
    const StreamCase& c = GetParam();
    EXPECT_EQ(Run(c.chunks), c.records);
    EXPECT_EQ(qm::test::State().bAppend, c.append);
    // The flag and the kept buffer must agree: a buffer without the flag, or the flag without a
    // buffer, fails here.
    EXPECT_EQ(dialog_.m_pBuffer != nullptr, c.append == 1);
}

std::string BadEnd() {
    std::string r = Record(8641, 0, "xyz");
    // Turns the closing "%-456S" into "%-456T"; the length still points exactly at the end marker,
    // which then does not match.
    r[r.size() - 1] = 'T';
    return r;
}
// A start marker and a full header whose length is smaller than a record can be: without data the
// frame alone takes 6 + 6 + 2 + 6 = 20 bytes.
std::string ShortLength(int length) {
    return "%-123S" + Words({8641, 0, length}) + std::string(12, 'q');
}

// Line noise that holds a start marker and a length word promising far more
// bytes than will ever come.
std::string NoiseWithLength(int length) {
    return std::string("\x07\x13\xfe noise!", 10) + "%-123S" + Words({0x2020, 0x4141, length});
}

INSTANTIATE_TEST_SUITE_P(
    Streams, ParserTableTest,
    ::testing::Values(
        StreamCase{"TwoRecordsInOneChunk", {kA + kB}, {kRecA, kRecB}, 0},
        StreamCase{"RecordEndsWithTheChunk", {kA}, {kRecA}, 0},
        StreamCase{"GarbageAndEscBeforeMarkers", {"\x1b\x1bjunk%%-12" + kA + "\x1b" + kB}, {kRecA, kRecB}, 0},
        StreamCase{"WrongEndMarkerThenGoodRecord", {BadEnd() + kB}, {kRecB}, 0},
        StreamCase{"LengthBelowTwenty", {ShortLength(12) + kA}, {kRecA}, 0},
        StreamCase{"LengthZero", {ShortLength(0) + kB}, {kRecB}, 0},
        StreamCase{"NoPercentAtAll", {"abcdefghijkl"}, {}, 0},
        StreamCase{"EndsInsideMarker", {"xx%-1", kA.substr(3)}, {kRecA}, 0},
        StreamCase{"EndsWithLonePercent", {kB + "%", kA.substr(1)}, {kRecB, kRecA}, 0},
        StreamCase{"EndsAfterLengthField", {kA.substr(0, 12), kA.substr(12)}, {kRecA}, 0},
        StreamCase{"EndsInsideLengthField", {kA.substr(0, 11), kA.substr(11)}, {kRecA}, 0},
        StreamCase{"LengthPointsPastChunk", {kA.substr(0, 20)}, {}, 1},
        StreamCase{"NoiseWithALongLengthBeforeAReply", {NoiseWithLength(65535) + kA}, {kRecA}, 0},
        StreamCase{"NoiseThenTheReplyInTheNextRead", {NoiseWithLength(65535), kA + kB}, {kRecA, kRecB}, 0},
        StreamCase{"NoiseBeforeAReplyCutInTwo", {NoiseWithLength(300) + kA.substr(0, 9), kA.substr(9)}, {kRecA}, 0},
        StreamCase{"CutOffStaysAcrossManyReads",
                   {kA.substr(0, 5), kA.substr(5, 5), kA.substr(10, 5), kA.substr(15)}, {kRecA}, 0}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(ParserTest, RecordsSplitAtEveryOffsetArriveWhole) {
    const std::string stream = kA + kB;
    // The same dialog serves all the cuts, so anything left over from one would spoil the next.
    // Cut 26 falls exactly between the two records, and cut 27 leaves a lone percent sign behind.
    for (std::size_t cut = 1; cut < stream.size(); ++cut) {
        EXPECT_EQ(Run({stream.substr(0, cut), stream.substr(cut)}), (std::vector<Rec>{kRecA, kRecB}))
            << "cut at " << cut;
        EXPECT_EQ(qm::test::State().bAppend, 0);
    }
}

TEST_F(ParserTest, TracesCodesAndPacketNumbers) {
    Run({test::Packet(1, 7, "abc") + kB});
    // Codes are traced low byte first: 8645 is 0x21C5 and gives C5 21, then the packet number 7
    // gives 07 00. The second record, 8649 or 0x21C9, adds its code alone. The explicit length 4
    // keeps the zero byte.
    EXPECT_EQ(Trace(), std::string("\xC5\x21\x07\x00", 4) + std::string("\xC9\x21", 2));
}

TEST_F(ParserTest, NothingTracedWithoutARecord) {
    Run({"no markers here", BadEnd()});
    EXPECT_EQ(Trace(), "");
}

TEST_F(ParserTest, ConsumedRecordsAreNotQueued) {
    // A device notice is consumed by the record handler.
    Run({Record(8449, 0, Words({5})) + kA});
    EXPECT_TRUE(qm::test::State().lstResponse.IsEmpty());
}

TEST(ExtraStringTest, CompactAndAppend) {
    CExtraString rest(8);
    rest.CopyIn(reinterpret_cast<const std::uint8_t*>("ABCDEFGH"));
    rest.Compact();  // nothing parsed: unchanged
    EXPECT_EQ(rest.m_nLength, 8);
    rest.m_nCur = 8;
    rest.Compact();  // all parsed: unchanged
    EXPECT_EQ(rest.m_nLength, 8);
    // Five of the eight bytes count as parsed, so Compact moves "FGH" to the front and resets both
    // the position and the done flag.
    rest.m_nCur = 5;
    rest.m_bDone = 1;
    rest.Compact();
    ASSERT_EQ(rest.m_nLength, 3);
    EXPECT_EQ(rest.m_nCur, 0);
    EXPECT_EQ(rest.m_bDone, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rest.m_pData.get()), 3), "FGH");

    std::string big(5000, 'z');
    CExtraString chunk(5000);
    chunk.CopyIn(reinterpret_cast<const std::uint8_t*>(big.data()));
    // The three bytes kept and the 5000 new ones make 5003, old bytes first. The appended chunk is
    // marked done, since its bytes now live in the other buffer.
    rest.Append(chunk);
    EXPECT_EQ(rest.m_nLength, 5003);
    EXPECT_EQ(rest.m_nCur, 0);
    EXPECT_EQ(chunk.m_bDone, 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rest.m_pData.get()), 5003), "FGH" + big);
}

TEST(ExtraStringTest, FindMarkFlagsAPartialMarkerAtTheEnd) {
    // A marker cut off by the end of the buffer is reported at its start with the partial flag, as
    // "ab%-12" at 2. In "%%-123S" the first percent sign must not hide the marker at 1, and
    // "%-12x" breaks off before the end, so it is no partial marker.
    for (auto [text, pos, partial] : {std::tuple{"ab%-12", 2, 1}, {"ab%", 2, 1}, {"ab%-123S", 2, 0},
                                      {"%%-123S", 1, 0}, {"%-12x", -1, 0}, {"", -1, 0}}) {
        const std::string s = text;
        CExtraString buffer(static_cast<int>(s.size()));
        buffer.CopyIn(reinterpret_cast<const std::uint8_t*>(s.data()));
        EXPECT_EQ(buffer.FindMark(0, "%-123S", 6), pos) << s;
        EXPECT_EQ(buffer.m_bPartial, partial) << s;
    }
}

}  // namespace
}  // namespace qm
