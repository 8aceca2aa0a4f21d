// The emulated device driven through the platform's device file calls, as the
// port library drives it: framed jobs in, framed records out.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "emulator/sample_document.h"
#include "test_support.h"

namespace qm::emulator {
namespace {

using test::Codes;
using test::Connection;
using test::Job;
using test::Record;

TEST(DeviceTest, AnswersTheDeviceIdQuery) {
    Connection c;
    // Opening can fail in its own way, so the test stops here before it makes calls on an invalid
    // handle.
    ASSERT_NE(c.Handle(), INVALID_HANDLE_VALUE);
    char id[200] = {};
    DWORD got = 0;
    ASSERT_TRUE(DeviceIoControl(c.Handle(), IOCTL_PAR_QUERY_DEVICE_ID, nullptr, 0, id, sizeof id, &got, nullptr));
    EXPECT_GT(got, 0u);
    // The string ends at the first zero byte. The array starts zeroed, so the comparison stays
    // within it even if the answer brings no terminator of its own.
    EXPECT_EQ(std::string(id), kDefaultDeviceId);
    // A short buffer gets the beginning only.
    char small[4];
    // The call must succeed with a short buffer, not fail. Four bytes leave no room for a
    // terminator, so only the count is checked and the buffer is not read as a string.
    ASSERT_TRUE(DeviceIoControl(c.Handle(), IOCTL_PAR_QUERY_DEVICE_ID, nullptr, 0, small, sizeof small, &got, nullptr));
    EXPECT_EQ(got, 4u);
}

TEST(DeviceTest, ReadsNeverWaitAndNeverExceedTheSizeAsked) {
    Connection c;
    char buffer[64];
    // The 99 is there to be overwritten: an empty queue must give success with a count of 0, not
    // an untouched count.
    DWORD got = 99;
    ASSERT_TRUE(ReadFile(c.Handle(), buffer, sizeof buffer, &got, nullptr));
    EXPECT_EQ(got, 0u);
    ASSERT_TRUE(c.Send(Job("@PJL SCAN VERSION")));
    // The version record is longer than ten bytes, so this read stops inside it and returns
    // exactly the size asked. A host therefore has to join records from several reads.
    ASSERT_TRUE(ReadFile(c.Handle(), buffer, 10, &got, nullptr));
    EXPECT_EQ(got, 10u);
    EXPECT_EQ(std::string(buffer, 6), "%-123S");
}

TEST(DeviceTest, AnswersVersion) {
    Connection c;
    c.Send(Job("@PJL SCAN VERSION"));
    auto records = c.ReadAll();
    ASSERT_EQ(records.size(), 1u);
    // The code is written as a number here, while the job tests use code::kVersion for the same
    // reply. A changed constant therefore fails this test even if emulator and tests still agree
    // with each other.
    EXPECT_EQ(records[0].code, 1);
    EXPECT_EQ(records[0].Word(0), 0x0103);
}

TEST(DeviceTest, NamesTheBoxesInTwentySlots) {
    Connection c;
    c.Send(Job("@PJL SCAN GETNAME"));
    auto records = c.ReadAll();
    ASSERT_EQ(records.size(), 1u);
    ASSERT_EQ(records[0].code, code::kGetName);
    // Twenty slots of 16 bytes make 320. The record keeps that length however few boxes exist.
    ASSERT_EQ(records[0].data.size(), 320u);
    auto slot = [&](int i) {
        const auto* p = reinterpret_cast<const char*>(records[0].data.data()) + 16 * i;
        // A name that fills its slot has no terminator, so the length is capped at 16. Slot 1, for
        // example, starts at byte 16 and must not run on into slot 2 at byte 32.
        return std::string(p, strnlen(p, 16));
    };
    EXPECT_EQ(slot(0), "OFFICE");
    EXPECT_EQ(slot(1), "TEST");
    EXPECT_EQ(slot(2), "");
}

TEST(DeviceTest, CountsFilesPerBox) {
    Connection c;
    c.Send(Job("@PJL SCAN ALLBOXINFO"));
    auto records = c.ReadAll();
    ASSERT_EQ(records.size(), 1u);
    ASSERT_EQ(records[0].code, code::kAllBoxInfo);
    // One word for the number of boxes and twenty words of file counts make 2 + 20 * 2 = 42 bytes.
    // Word() takes a byte offset, so the count of box n is at 2 * n: box 2 is at offset 4.
    ASSERT_EQ(records[0].data.size(), 42u);
    EXPECT_EQ(records[0].Word(0), 2);  // boxes
    EXPECT_EQ(records[0].Word(2), 1);  // box 1: the sample document
    EXPECT_EQ(records[0].Word(4), 2);  // box 2: two files
    EXPECT_EQ(records[0].Word(6), 0);
}

TEST(DeviceTest, DescribesABox) {
    Connection c;
    // The arguments are the box and the file the listing starts from. Box 9 does not exist, yet it
    // must get a record too, with the reason in its first word.
    c.Send(Job("@PJL SCAN BOXINFO 2.1") + Job("@PJL SCAN BOXINFO 2.2") + Job("@PJL SCAN BOXINFO 9.1"));
    auto records = c.ReadAll();
    ASSERT_EQ(records.size(), 3u);
    const Record& box = records[0];
    ASSERT_EQ(box.data.size(), 24u);
    EXPECT_EQ(box.Word(0), result::kOk);
    EXPECT_EQ(box.Word(2), 2);   // box number
    EXPECT_EQ(box.Word(4), 2);   // files
    EXPECT_EQ(box.Word(6), 3);   // pages
    EXPECT_EQ(box.Word(10), 1);  // listing from the first file
    EXPECT_EQ(box.Word(12), 1);
    EXPECT_EQ(box.Word(14), 2);
    // A zero ends the file numbers, which start at offset 12; here they are 1, 2, 0.
    EXPECT_EQ(box.Word(16), 0);
    EXPECT_EQ(records[1].Word(12), 2);  // listing from the second file
    EXPECT_EQ(records[2].Word(0), result::kNoBox);
}

TEST(DeviceTest, GivesFileInformation) {
    Connection c;
    // The arguments are box, file and coding. Coding 0 leaves the choice to the device, which
    // reports the sample as 3 (MMR); 1 asks for MH. File 7 is not in box 2, and 9 is outside the
    // codings, so each of those two requests fails for one reason alone.
    c.Send(Job("@PJL SCAN FILEINFO 1.1.0") + Job("@PJL SCAN FILEINFO 2.2.1") + Job("@PJL SCAN FILEINFO 2.7.0") +
           Job("@PJL SCAN FILEINFO 2.1.9"));
    auto records = c.ReadAll();
    ASSERT_EQ(records.size(), 4u);
    const Record& sample = records[0];
    ASSERT_EQ(sample.code, code::kFileInfo);
    ASSERT_EQ(sample.data.size(), 22u);
    EXPECT_EQ(sample.Word(0), result::kOk);
    EXPECT_EQ(sample.Word(2), 1);      // file
    EXPECT_EQ(sample.Word(4), 1);      // box
    EXPECT_EQ(sample.Word(6), 3);      // MMR
    EXPECT_EQ(sample.Word(8), 0);      // 200 dpi
    EXPECT_EQ(sample.Word(10), kSampleWidth);
    EXPECT_EQ(sample.Word(12), kSampleHeight);
    EXPECT_EQ(sample.Word(14), 12 * 256 + 13);
    EXPECT_EQ(sample.Word(18), kSamplePages);
    EXPECT_GT(sample.Word(20), 0);     // kilobytes
    EXPECT_EQ(records[1].Word(6), 1);  // the coding asked for
    EXPECT_EQ(records[1].Word(8), 2);  // 400 dpi
    EXPECT_EQ(records[2].Word(0), result::kNoFile);
    EXPECT_EQ(records[3].Word(0), result::kBadArgument);
}

// The records of one file transfer, checked for order, numbering and flags.
void ExpectTransfer(const std::vector<Record>& records, std::uint16_t directReply, std::size_t pages,
                    std::size_t payload) {
    // The shortest transfer is a direct reply, file information and a closing status. A failed
    // ASSERT leaves only this helper, and the calling test carries on after it.
    ASSERT_GE(records.size(), 3u);
    EXPECT_EQ(records[0].code, directReply);
    EXPECT_EQ(records[0].Word(0), result::kOk);
    EXPECT_EQ(records[1].code, code::kFileInfo);
    std::size_t i = 2, seen = 0;
    // Each page opens with its page information. The loop ends at the first other record, which
    // has to be the closing status, so a stray packet between pages fails the checks below the
    // loop.
    while (i < records.size() && records[i].code == code::kPageInfo) {
        ++seen;
        ++i;
        // Packet numbers start again at 1 on every page.
        int sequence = 1;
        bool last = false;
        while (!last) {
            // A page whose last packet never comes would otherwise run past the end of the
            // records.
            ASSERT_LT(i, records.size());
            const Record& packet = records[i++];
            ASSERT_EQ(packet.code, code::kImageData);
            EXPECT_EQ(packet.Word(2), sequence) << "page " << seen;
            // The first word is 3 on a page's last packet and 1 on those before it. With a payload
            // of 4096, a page of 10000 bytes comes as 4096, 4096 and 1808 bytes, numbered 1, 2, 3
            // and flagged 1, 1, 3.
            last = packet.Word(0) == 3;
            if (!last) {
                EXPECT_EQ(packet.Word(0), 1);
                // Six bytes of packet header come before the image bytes, so a full packet holds
                // 4102 bytes at a payload of 4096. The last packet may be shorter, and its length
                // is not checked.
                EXPECT_EQ(packet.data.size(), 6 + payload);
            }
            ++sequence;
        }
    }
    EXPECT_EQ(seen, pages);
    // The status must be the very last record; nothing may follow it.
    ASSERT_EQ(i + 1, records.size());
    EXPECT_EQ(records[i].code, code::kScanStatus);
    EXPECT_EQ(records[i].Word(0), status::kFinished);
    EXPECT_EQ(records[i].Word(2), pages);
}

TEST(TransferTest, FileStartSendsFileInfoThenEveryPageInNumberedPackets) {
    Connection c;
    c.Send(Job("@PJL SCAN FILESTART 1.1.0"));
    auto records = c.ReadAll();
    ExpectTransfer(records, code::kFileStart, kSamplePages, 4096);
    EXPECT_EQ(records[1].Word(18), kSamplePages);

    auto pages = test::PagesFrom(records);
    ASSERT_EQ(pages.size(), static_cast<std::size_t>(kSamplePages));
    // The request used coding 0, so the joined packets must match the stored MMR coding byte for
    // byte, not just decode to the same picture.
    c.Device().InspectStore([&](const DocumentStore& store) {
        const StoredFile* file = store.FindFile(1, 1);
        for (std::size_t p = 0; p < pages.size(); ++p) {
            EXPECT_EQ(pages[p], file->pages[p]->Coded(Coding::MMR)) << "page " << p + 1;
        }
    });
    // Page information of page 3: number, file, coding, box, resolution, size.
    const Record* info = nullptr;
    for (const Record& r : records) {
        // The record code has to be tested as well: a first word of 3 also marks the last packet
        // of a page in image data.
        if (r.code == code::kPageInfo && r.Word(0) == 3) info = &r;
    }
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->Word(2), 1);
    EXPECT_EQ(info->Word(4), 3);
    EXPECT_EQ(info->Word(6), 1);
    EXPECT_EQ(info->Word(8), 0);
    EXPECT_EQ(info->Word(10), kSampleWidth);
    EXPECT_EQ(info->Word(12), kSampleHeight);
    // Kilobytes are rounded up: 1024 bytes count as 1 and 1025 as 2.
    EXPECT_EQ(info->Word(14), (pages[2].size() + 1023) / 1024);
}

class CodedTransferTest : public ::testing::TestWithParam<Coding> {};

TEST_P(CodedTransferTest, PagesDecodeToTheStoredBitmaps) {
    Connection c;
    int coding = static_cast<int>(GetParam());
    // Both requests go out before anything is read, so the first transfer is still queued when the
    // second is looked at.
    c.Send(Job("@PJL SCAN FILESTART 1.1." + std::to_string(coding)) +
           Job("@PJL SCAN FILESTART 2.1." + std::to_string(coding)));
    auto records = c.ReadAll();
    // The list holds the sample pages first and the pages of box 2, file 1 behind them, so page p
    // of that file is at kSamplePages + p. The coded data is decoded with the width and height
    // taken from these bitmaps.
    std::vector<Bitmap> expected = MakeSampleDocument();
    c.Device().InspectStore([&](const DocumentStore& store) {
        for (const auto& page : store.FindFile(2, 1)->pages) expected.push_back(page->Image());
    });
    // The second transfer waited for the first: it was refused as busy.
    auto pages = test::PagesFrom(records);
    ASSERT_EQ(pages.size(), static_cast<std::size_t>(kSamplePages));
    for (std::size_t p = 0; p < pages.size(); ++p) {
        Bitmap decoded = test::DecodeWithLibtiff(pages[p], GetParam(), expected[p].Width(), expected[p].Height());
        EXPECT_TRUE(decoded == expected[p]) << "page " << p + 1;
    }
    // ReadAll has emptied the queue, which ends the first transfer, so the same request is
    // accepted this time.
    c.Send(Job("@PJL SCAN FILESTART 2.1." + std::to_string(coding)));
    auto small = test::PagesFrom(c.ReadAll());
    ASSERT_EQ(small.size(), 2u);
    for (std::size_t p = 0; p < 2; ++p) {
        const Bitmap& want = expected[kSamplePages + p];
        EXPECT_TRUE(test::DecodeWithLibtiff(small[p], GetParam(), want.Width(), want.Height()) == want);
    }
}

INSTANTIATE_TEST_SUITE_P(AllCodings, CodedTransferTest, ::testing::Values(Coding::MH, Coding::MR, Coding::MMR),
                         [](const auto& tc) { return std::string(CodingName(tc.param)); });

TEST(TransferTest, ASecondTransferWhileOneIsQueuedIsBusy) {
    Connection c;
    c.Send(Job("@PJL SCAN FILESTART 2.1.0"));
    // Nothing has been read since the first request, so its records are still queued. Deleting is
    // refused in that state as well as starting, which keeps the file in place while it is being
    // sent.
    c.Send(Job("@PJL SCAN FILESTART 2.2.0") + Job("@PJL SCAN DEL 2.1.0"));
    auto records = c.ReadAll();
    std::vector<std::uint16_t> answers;
    for (const Record& r : records) {
        // The records of the accepted transfer arrive among the answers, so only the direct
        // replies are collected.
        if (r.code == code::kFileStart || r.code == code::kDelete) answers.push_back(r.Word(0));
    }
    EXPECT_EQ(answers, (std::vector<std::uint16_t>{result::kOk, result::kBusy, result::kBusy}));
}

// One refused start: the request, the code of its direct reply, and the reason expected in both
// that reply and the file information. The table sits just outside the limits: coding 4 when 3 is
// the highest, page 3 of a two-page file, and page 0 when pages count from 1.
struct FailedStartCase {
    const char* name;
    std::string line;
    std::uint16_t directReply;
    std::uint16_t answer;
};

class FailedTransferTest : public ::testing::TestWithParam<FailedStartCase> {};

TEST_P(FailedTransferTest, AnswersWithTheReasonAndEndsTheTransfer) {
    Connection c;
    c.Send(Job(GetParam().line));
    auto records = c.ReadAll();
    // A refused start still runs to its end: reply, file information without pages, finished
    // status. A host that waits for the status is not left hanging.
    ASSERT_EQ(Codes(records), (std::vector<std::uint16_t>{GetParam().directReply, code::kFileInfo, code::kScanStatus}));
    EXPECT_EQ(records[0].Word(0), GetParam().answer);
    EXPECT_EQ(records[1].Word(0), GetParam().answer);
    EXPECT_EQ(records[1].Word(18), 0);  // no pages
    EXPECT_EQ(records[2].Word(0), status::kFinished);
    EXPECT_EQ(records[2].Word(2), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FailedTransferTest,
    ::testing::Values(FailedStartCase{"NoBox", "@PJL SCAN FILESTART 5.1.0", code::kFileStart, result::kNoBox},
                      FailedStartCase{"NoFile", "@PJL SCAN FILESTART 2.3.0", code::kFileStart, result::kNoFile},
                      FailedStartCase{"BadCoding", "@PJL SCAN FILESTART 2.1.4", code::kFileStart, result::kBadArgument},
                      FailedStartCase{"NoPage", "@PJL SCAN PAGESTART 2.1.3.0", code::kPageStart, result::kNoPage},
                      FailedStartCase{"PageZero", "@PJL SCAN PAGESTART 2.1.0.0", code::kPageStart, result::kNoPage}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST(TransferTest, FileStartForBoxZeroGetsOnlyItsDirectReply) {
    Connection c;
    // Box 0 is an exception to the refusals in the table above: no file information and no status
    // follow, so a host must not wait for them.
    c.Send(Job("@PJL SCAN FILESTART 0.1.0"));
    auto records = c.ReadAll();
    ASSERT_EQ(Codes(records), std::vector<std::uint16_t>{code::kFileStart});
    EXPECT_EQ(records[0].Word(0), result::kNoBox);
}

TEST(TransferTest, PageStartSendsOnePage) {
    Connection c;
    // The arguments are box, file, page and coding. The transfer counts one page, but the page
    // information keeps the page's number within the file.
    c.Send(Job("@PJL SCAN PAGESTART 2.1.2.0"));
    auto records = c.ReadAll();
    ExpectTransfer(records, code::kPageStart, 1, 4096);
    EXPECT_EQ(records[2].Word(0), 2);  // page 2 of the file
    EXPECT_EQ(records[2].Word(10), 200);
}

TEST(TransferTest, StartScansTheFeeder) {
    Connection c;
    c.Send(Job("@PJL SCAN START 0.0.0.0.1"));
    auto records = c.ReadAll();
    ASSERT_GE(records.size(), 3u);
    EXPECT_EQ(records[0].code, code::kStart);
    EXPECT_EQ(records[0].Word(0), result::kOk);
    EXPECT_EQ(records[1].code, code::kScanStatus);
    EXPECT_EQ(records[1].Word(0), status::kSending);
    // A feeder scan has one record more than a file transfer: a sending status between the direct
    // reply and the file information. Dropping the reply and rewriting that status as an accepted
    // reply, with two zero bytes read as the word kOk, lets ExpectTransfer check the remainder.
    std::vector<Record> rest(records.begin() + 1, records.end());
    rest[0].code = code::kStart;  // checked above; the rest is a file transfer
    rest[0].data = {0, 0};
    ExpectTransfer(rest, code::kStart, kSamplePages, 4096);
    auto pages = test::PagesFrom(records);
    ASSERT_EQ(pages.size(), 3u);
    // The last argument of the request was 1, so the pages have to come in MH.
    EXPECT_TRUE(test::DecodeWithLibtiff(pages[0], Coding::MH, kSampleWidth, kSampleHeight) == MakeSamplePage(1));
}

TEST(TransferTest, StartWithAnEmptyFeederSaysSo) {
    DocumentStore store;
    store.AddBox(1, "A");
    Connection c(std::make_shared<EmulatedDevice>(std::move(store)));
    c.Send(Job("@PJL SCAN START 0.0.0.0.0"));
    auto records = c.ReadAll();
    // A scan that cannot begin sends a notice after its reply, and neither file information nor a
    // status, unlike a refused file start.
    ASSERT_EQ(Codes(records), (std::vector<std::uint16_t>{code::kStart, code::kNotice}));
    EXPECT_EQ(records[0].Word(0), result::kFeederEmpty);
    EXPECT_EQ(records[1].Word(0), notice::kFeederEmpty);
}

TEST(CancelTest, StopsTheTransferAfterTheRecordInHand) {
    Connection c;
    c.Send(Job("@PJL SCAN FILESTART 1.1.0"));
    auto first = c.ReadSome(5000);  // page information and part of the first packet
    c.Send(Job("@PJL SCAN CANCEL 1.-1"));
    auto rest = c.ReadAll();
    // The cancel arrived while a record was partly read. No bytes may be left over in the reader,
    // which shows that the device sent the remainder of that record before dropping the others.
    EXPECT_EQ(c.Reader().Pending(), 0u);
    std::vector<Record> all = first;
    all.insert(all.end(), rest.begin(), rest.end());
    std::size_t packets = 0;
    for (const Record& r : all) packets += r.code == code::kImageData;
    EXPECT_LE(packets, 2u);  // at most the packet being read
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back().code, code::kCancel);
    EXPECT_EQ(rest.back().Word(0), result::kOk);
    // A cancelled transfer ends with the cancel reply alone; a finished status would tell the host
    // that the pages had arrived.
    for (const Record& r : rest) EXPECT_NE(r.code, code::kScanStatus);
    EXPECT_GT(c.Device().GetCounters().cancelledBytes, 0u);
    // The device is free again.
    c.Send(Job("@PJL SCAN FILESTART 2.2.0"));
    ExpectTransfer(c.ReadAll(), code::kFileStart, 1, 4096);
}

TEST(CancelTest, WithNothingRunningSaysSo) {
    Connection c;
    c.Send(Job("@PJL SCAN CANCEL 1.1"));
    auto records = c.ReadAll();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].code, code::kCancel);
    EXPECT_EQ(records[0].Word(0), result::kNothingToDo);
}

TEST(DeleteTest, RemovesTheFile) {
    Connection c;
    // The second delete and the query find no file 1, although box 2 still holds its other file:
    // the remaining file keeps its number and does not move up. The last delete names a missing
    // box, which is reported as such and not as a missing file.
    c.Send(Job("@PJL SCAN DEL 2.1.0") + Job("@PJL SCAN DEL 2.1.0") + Job("@PJL SCAN FILEINFO 2.1.0") +
           Job("@PJL SCAN DEL 7.1.0"));
    auto records = c.ReadAll();
    ASSERT_EQ(Codes(records), (std::vector<std::uint16_t>{code::kDelete, code::kDelete, code::kFileInfo, code::kDelete}));
    EXPECT_EQ(records[0].Word(0), result::kOk);
    EXPECT_EQ(records[1].Word(0), result::kNoFile);
    EXPECT_EQ(records[2].Word(0), result::kNoFile);
    EXPECT_EQ(records[3].Word(0), result::kNoBox);
    c.Device().InspectStore([](const DocumentStore& store) { EXPECT_EQ(store.FindBox(2)->files.size(), 1u); });
}

TEST(JobTest, AMalformedJobIsIgnoredAndCounted) {
    Connection c;
    // This job is framed properly but its command is unknown; the next write has no frame at all.
    // Each counts as one ignored job and gets no answer, and neither may hold up the valid job
    // that follows.
    c.Send("\x1b%-12345X@PJL\r\n@PJL SCAN FLY 1\r\n\x1b%-12345X\r\n");
    c.Send("noise");
    EXPECT_TRUE(c.ReadAll().empty());
    EXPECT_EQ(c.Device().GetCounters().ignoredJobs, 2u);
    EXPECT_EQ(c.Device().GetCounters().jobs, 0u);
    ASSERT_EQ(c.Device().IgnoredJobs().size(), 2u);
    c.Send(Job("@PJL SCAN VERSION"));
    EXPECT_EQ(Codes(c.ReadAll()), std::vector<std::uint16_t>{code::kVersion});
}

TEST(JobTest, AJobInPiecesIsAnsweredOnceWhole) {
    Connection c;
    std::string job = Job("@PJL SCAN ALLBOXINFO");
    // The cuts fall after 3 and after 23 bytes, without regard to the job's structure. The device
    // has to keep the pieces across writes, and it records the command once, when the job is
    // complete.
    c.Send(job.substr(0, 3));
    c.Send(job.substr(3, 20));
    EXPECT_TRUE(c.ReadAll().empty());
    c.Send(job.substr(23));
    EXPECT_EQ(Codes(c.ReadAll()), std::vector<std::uint16_t>{code::kAllBoxInfo});
    EXPECT_EQ(c.Device().ReceivedCommands(), std::vector<std::string>{"@PJL SCAN ALLBOXINFO"});
}

TEST(JobTest, JobsInOneWriteAreAnsweredInOrder) {
    Connection c;
    c.Send(Job("@PJL SCAN GETNAME") + Job("@PJL SCAN VERSION") + Job("@PJL SCAN BOXINFO 1.1"));
    EXPECT_EQ(Codes(c.ReadAll()), (std::vector<std::uint16_t>{code::kGetName, code::kVersion, code::kBoxInfo}));
}

TEST(DeviceTest, PostsNotices) {
    Connection c;
    // A notice is queued without any job from the host, so a host can meet one between the answers
    // it waits for.
    c.Device().PostNotice(0x0042);
    auto records = c.ReadAll();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].code, code::kNotice);
    EXPECT_EQ(records[0].Word(0), 0x42);
}

TEST(DeviceTest, ClosingDropsWhatWasNotRead) {
    auto device = std::make_shared<EmulatedDevice>(test::SmallStore());
    {
        // The device is shared and outlives this connection, so the queue can be examined after
        // the inner scope has closed the handle.
        Connection c(device);
        c.Send(Job("@PJL SCAN FILESTART 1.1.0"));
        EXPECT_GT(device->PendingBytes(), 0u);
    }
    EXPECT_EQ(device->PendingBytes(), 0u);
    Connection again(device);
    again.Send(Job("@PJL SCAN VERSION"));
    // The version reply must come first and alone, with nothing left from the transfer that was
    // cut off.
    EXPECT_EQ(Codes(again.ReadAll()), std::vector<std::uint16_t>{code::kVersion});
}

TEST(DeviceTest, ReadingAndWritingFromTwoThreadsKeepsEveryRecordWhole) {
    Connection c;
    std::atomic<bool> done{false};
    std::vector<Record> records;
    std::thread reader([&] {
        // The buffer length matches no record size, so reads cut records at changing places and
        // the parser has to join them.
        std::vector<std::uint8_t> buffer(777);
        test::RecordReader parse;
        while (true) {
            // The flag is loaded before the read on purpose. Loaded after an empty read, it could
            // already be set for records queued in between, and the loop would end without them.
            // An empty read that follows a set flag means that nothing more will come.
            bool finished = done.load();
            DWORD got = 0;
            ReadFile(c.Handle(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr);
            parse.Feed(buffer.data(), got);
            if (got == 0 && finished) break;
            if (got == 0) std::this_thread::yield();
        }
        // The main thread looks at the records only after join, so they need no lock.
        records = parse.Take();
        EXPECT_EQ(parse.SkippedBytes(), 0u);
    });
    for (int i = 0; i < 200; ++i) c.Send(Job("@PJL SCAN BOXINFO 2.1"));
    // Box replies may still be queued at this point. They do not make the device busy, as only a
    // transfer does, so both pages must arrive however far the reader has got.
    c.Send(Job("@PJL SCAN FILESTART 2.1.0"));
    done = true;
    reader.join();
    std::size_t boxes = 0;
    for (const Record& r : records) boxes += r.code == code::kBoxInfo;
    EXPECT_EQ(boxes, 200u);
    EXPECT_EQ(test::PagesFrom(records).size(), 2u);
}

}  // namespace
}  // namespace qm::emulator
