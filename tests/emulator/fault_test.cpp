// Fault modes of the emulated device, each as the host would meet it.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "emulator/bitmap.h"
#include "test_support.h"

namespace qm::emulator {
namespace {

using test::Codes;
using test::Connection;
using test::Job;
using test::Record;

// Leaves every setting but the faults at its default, so a test shows the effect of the faults it
// names and nothing else.
DeviceConfig WithFaults(FaultConfig faults) {
    DeviceConfig config;
    config.faults = std::move(faults);
    return config;
}

// Lists the image packets in order of arrival, neither sorted nor checked for gaps, so a test can
// see a missing or last packet directly.
std::vector<std::pair<int, int>> Packets(const std::vector<Record>& records) {
    std::vector<std::pair<int, int>> packets;  // page, sequence
    for (const Record& r : records) {
        if (r.code == code::kImageData) packets.emplace_back(r.Word(4), r.Word(2));
    }
    return packets;
}

TEST(FaultTest, DropsTheChosenPacket) {
    FaultConfig faults;
    // Page 2, packet 2: a packet inside the page, with others on both sides of it.
    faults.dropPacket = PacketRef{2, 2};
    Connection c(WithFaults(faults));
    c.Send(Job("@PJL SCAN FILESTART 1.1.0"));
    auto records = c.ReadAll();
    auto packets = Packets(records);
    std::vector<int> page2;
    for (auto [page, sequence] : packets) {
        if (page == 2) page2.push_back(sequence);
    }
    ASSERT_GE(page2.size(), 2u);
    EXPECT_EQ(page2[0], 1);
    // The packets after the lost one keep their numbers, so the host can tell the loss from the
    // jump from 1 to 3.
    EXPECT_EQ(page2[1], 3);  // 2 never came
    EXPECT_EQ(c.Device().GetCounters().packetsDropped, 1u);
    EXPECT_EQ(records.back().code, code::kScanStatus);  // the transfer still ends
}

TEST(FaultTest, StallsMidPage) {
    FaultConfig faults;
    // The packet named here is still delivered; the silence begins after it.
    faults.stallAfter = PacketRef{2, 1};
    Connection c(WithFaults(faults));
    c.Send(Job("@PJL SCAN FILESTART 1.1.0"));
    auto records = c.ReadAll();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().code, code::kImageData);
    EXPECT_EQ(records.back().Word(4), 2);
    EXPECT_EQ(records.back().Word(2), 1);
    EXPECT_EQ(records.back().Word(0), 1);  // more was promised
    // PagesFrom counts a page as soon as it has begun, so the unfinished page 2 is included.
    EXPECT_EQ(test::PagesFrom(records).size(), 2u);  // page 1 whole, page 2 begun
    // Nothing else ever comes, but the device still takes commands.
    c.Send(Job("@PJL SCAN VERSION"));
    EXPECT_EQ(Codes(c.ReadAll()), std::vector<std::uint16_t>{code::kVersion});
}

TEST(FaultTest, GarbageBetweenRecordsLeavesTheRecordsIntact) {
    // The same jobs go to a faultless device first. Its records are the reference, and its zero
    // skipped bytes show that whatever the reader skips later comes from the fault.
    Connection clean;
    clean.Send(Job("@PJL SCAN FILESTART 2.1.0") + Job("@PJL SCAN GETNAME"));
    auto expected = clean.ReadAll();
    EXPECT_EQ(clean.Reader().SkippedBytes(), 0u);

    FaultConfig faults;
    faults.garbageBetweenRecords = true;
    Connection noisy(WithFaults(faults));
    noisy.Send(Job("@PJL SCAN FILESTART 2.1.0") + Job("@PJL SCAN GETNAME"));
    auto records = noisy.ReadAll();
    // More skipped bytes than records: with ten records, at least eleven bytes of garbage.
    EXPECT_GT(noisy.Reader().SkippedBytes(), records.size());  // some before every record
    ASSERT_EQ(records.size(), expected.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].code, expected[i].code);
        EXPECT_EQ(records[i].data, expected[i].data);
    }
}

TEST(FaultTest, ReadsStopAtTheChosenOffsetsAndSize) {
    FaultConfig faults;
    // The offsets count from the start of the device's output and need not be in order. The first
    // read ends at 7, the second at 30, which makes 30 - 7 = 23 bytes, and from there on only the
    // limit of 100 applies.
    faults.splitAt = {30, 7};
    faults.maxReadSize = 100;
    Connection c(WithFaults(faults));
    c.Send(Job("@PJL SCAN FILESTART 2.1.0"));
    std::vector<DWORD> sizes;
    // Far larger than the limit of 100, so a short read is the device's doing and not the
    // buffer's.
    std::vector<std::uint8_t> buffer(5000);
    test::RecordReader reader;
    DWORD got = 0;
    while (ReadFile(c.Handle(), buffer.data(), 5000, &got, nullptr) && got > 0) {
        sizes.push_back(got);
        reader.Feed(buffer.data(), got);
    }
    ASSERT_GE(sizes.size(), 3u);
    EXPECT_EQ(sizes[0], 7u);
    EXPECT_EQ(sizes[1], 23u);
    EXPECT_EQ(sizes[2], 100u);
    for (DWORD s : sizes) EXPECT_LE(s, 100u);
    // The pieces cut across record boundaries, yet the reader joins them into the same two pages.
    EXPECT_EQ(test::PagesFrom(reader.Take()).size(), 2u);
}

// The write succeeds and the command is recorded, so the host sees a device that listens but stays
// silent, unlike the failing writes of the next test.
TEST(FaultTest, NeverAnswers) {
    FaultConfig faults;
    faults.neverAnswer = true;
    Connection c(WithFaults(faults));
    EXPECT_TRUE(c.Send(Job("@PJL SCAN VERSION")));
    EXPECT_TRUE(c.ReadAll().empty());
    EXPECT_EQ(c.Device().ReceivedCommands(), std::vector<std::string>{"@PJL SCAN VERSION"});
}

TEST(FaultTest, FailsWrites) {
    FaultConfig faults;
    faults.failWrites = true;
    Connection c(WithFaults(faults));
    EXPECT_FALSE(c.Send(Job("@PJL SCAN VERSION")));
    EXPECT_TRUE(c.ReadAll().empty());
    EXPECT_EQ(c.Device().GetCounters().failedWrites, 1u);
}

TEST(FaultTest, FailsTheDeviceIdQuery) {
    FaultConfig faults;
    faults.failDeviceId = true;
    Connection c(WithFaults(faults));
    char id[200];
    // Starts at a value other than zero, so the check below proves that the failed call cleared
    // it.
    DWORD got = 7;
    EXPECT_FALSE(DeviceIoControl(c.Handle(), IOCTL_PAR_QUERY_DEVICE_ID, nullptr, 0, id, sizeof id, &got, nullptr));
    EXPECT_EQ(got, 0u);
}

TEST(FaultTest, FailsTheOpen) {
    FaultConfig faults;
    faults.failOpen = true;
    Connection c(WithFaults(faults));
    EXPECT_EQ(c.Handle(), INVALID_HANDLE_VALUE);
}

// Asks for the size first, then for the entries. The strings in the returned structures point into
// buffer, so the caller must keep it alive and unchanged while using them; that is why it is
// passed in. The one extra byte keeps the buffer from being empty when no printer exists. A failed
// second call gives an empty list.
std::vector<PRINTER_INFO_2A> Printers(std::vector<BYTE>& buffer) {
    DWORD needed = 0, count = 0;
    EnumPrintersA(PRINTER_ENUM_LOCAL, nullptr, 2, nullptr, 0, &needed, &count);
    buffer.assign(needed + 1, 0);
    if (!EnumPrintersA(PRINTER_ENUM_LOCAL, nullptr, 2, buffer.data(), needed, &needed, &count)) return {};
    const auto* entries = reinterpret_cast<const PRINTER_INFO_2A*>(buffer.data());
    return std::vector<PRINTER_INFO_2A>(entries, entries + count);
}

TEST(FaultTest, ABusyPrinterOnLpt1ComesAndGoesWithTheDevice) {
    FaultConfig faults;
    faults.busyPrinter = true;
    // Declared outside the block so that it can serve both listings, before and after the device
    // is gone.
    std::vector<BYTE> buffer;
    {
        Connection c(WithFaults(faults));
        auto printers = Printers(buffer);
        ASSERT_EQ(printers.size(), 1u);
        EXPECT_STREQ(printers[0].pPortName, "LPT1:");
        EXPECT_GT(printers[0].cJobs, 0u);
        EXPECT_NE(printers[0].Status, PRINTER_STATUS_PAUSED);
    }
    // The block's end destroyed the connection and with it the device, and the printer must have
    // left the list too.
    EXPECT_TRUE(Printers(buffer).empty());
}

TEST(FaultTest, JamsAndGoesOnWhenTold) {
    FaultConfig faults;
    faults.jamAtPage = 2;
    Connection c(WithFaults(faults));
    c.Send(Job("@PJL SCAN START 0.0.0.0.0"));
    auto records = c.ReadAll();
    ASSERT_GE(records.size(), 2u);
    // The jam is reported twice, first as a scan status and then as a notice, so the status is the
    // last record but one.
    const Record& jam = records[records.size() - 2];
    EXPECT_EQ(jam.code, code::kScanStatus);
    EXPECT_EQ(jam.Word(0), status::kJam);
    EXPECT_EQ(jam.Word(2), 2);
    EXPECT_EQ(records.back().code, code::kNotice);
    EXPECT_EQ(test::PagesFrom(records).size(), 1u);

    // The argument 1 asks the device to go on. It answers the command, reports that it is sending
    // again, and then delivers the remaining pages.
    c.Send(Job("@PJL SCAN TREATERROR 1"));
    auto rest = c.ReadAll();
    ASSERT_GE(rest.size(), 3u);
    EXPECT_EQ(rest[0].code, code::kTreatError);
    EXPECT_EQ(rest[0].Word(0), result::kOk);
    EXPECT_EQ(rest[1].code, code::kScanStatus);
    EXPECT_EQ(rest[1].Word(0), status::kSending);
    std::vector<int> pageNumbers;
    for (const Record& r : rest) {
        if (r.code == code::kPageInfo) pageNumbers.push_back(r.Word(0));
    }
    // The jammed sheet is sent again from its page information on, so page 2 is neither lost nor
    // renumbered.
    EXPECT_EQ(pageNumbers, (std::vector<int>{2, 3}));
    EXPECT_EQ(rest.back().Word(0), status::kFinished);
}

// The argument 0 gives the scan up. The second command, which would otherwise resume it, then
// finds nothing to do, and no page or status record follows either reply.
TEST(FaultTest, AJamGivenUpEndsTheScan) {
    FaultConfig faults;
    faults.jamAtPage = 3;
    Connection c(WithFaults(faults));
    c.Send(Job("@PJL SCAN START 0.0.0.0.0"));
    c.ReadAll();
    c.Send(Job("@PJL SCAN TREATERROR 0") + Job("@PJL SCAN TREATERROR 1"));
    auto records = c.ReadAll();
    ASSERT_EQ(Codes(records), (std::vector<std::uint16_t>{code::kTreatError, code::kTreatError}));
    EXPECT_EQ(records[0].Word(0), result::kOk);
    EXPECT_EQ(records[1].Word(0), result::kNothingToDo);
}

}  // namespace
}  // namespace qm::emulator

namespace qm::emulator {
namespace {

// The refusal comes in two records: the reply to START carries the result, and a separate notice
// follows it.
TEST(FaultTest, AnEmptyFeederRefusesStartWithItsNotice) {
    FaultConfig faults;
    faults.emptyFeeder = true;
    test::Connection c(WithFaults(faults));
    c.Send(test::Job("@PJL SCAN START 0.0.0.0.0"));
    auto records = c.ReadAll();
    ASSERT_EQ(test::Codes(records), (std::vector<std::uint16_t>{code::kStart, code::kNotice}));
    EXPECT_EQ(records[0].Word(0), result::kFeederEmpty);
    EXPECT_EQ(records[1].Word(0), notice::kFeederEmpty);
    // The stored files are still served.
    c.Send(test::Job("@PJL SCAN FILESTART 1.1.0"));
    EXPECT_EQ(test::PagesFrom(c.ReadAll()).size(), 3u);
}

// One row of the table below. A row with ok false has a null check, because there is no accepted
// configuration to look at.
struct FaultListCase {
    const char* text;
    bool ok;
    std::function<bool(const DeviceConfig&)> check;
};

class FaultListTest : public ::testing::TestWithParam<FaultListCase> {};

TEST_P(FaultListTest, ReadsOrRefusesTheList) {
    DeviceConfig config;
    std::string problem;
    EXPECT_EQ(ParseFaultList(GetParam().text, &config, &problem), GetParam().ok) << problem;
    // The check may be called only for accepted lists, since calling an empty std::function
    // throws. For a refused list the message must contain a single quote, as it does when it
    // quotes the offending text.
    if (GetParam().ok) {
        EXPECT_TRUE(GetParam().check(config)) << GetParam().text;
    } else {
        EXPECT_NE(problem.find('\''), std::string::npos);
    }
}

// The refused rows cover a value that is missing (jam=), too small (jam=1, packet=0, resend=0) or
// negative, a page without its packet (drop=2), a value given to a plain switch (garbage=1), an
// empty list and an empty item between two commas.
INSTANTIATE_TEST_SUITE_P(
    Table, FaultListTest,
    ::testing::Values(
        FaultListCase{"jam=2", true, [](const DeviceConfig& c) { return c.faults.jamAtPage == 2; }},
        FaultListCase{"empty-feeder,busy-printer", true,
                      [](const DeviceConfig& c) { return c.faults.emptyFeeder && c.faults.busyPrinter; }},
        FaultListCase{"idle-fill,max-read=64", true,
                      [](const DeviceConfig& c) { return c.faults.idleFill && c.faults.maxReadSize == 64; }},
        FaultListCase{"drop=2:3,stall=1:1", true,
                      [](const DeviceConfig& c) {
                          // Both packet references are optional, so each is tested for presence
                          // before its members are read.
                          return c.faults.dropPacket && c.faults.dropPacket->page == 2 &&
                                 c.faults.dropPacket->sequence == 3 && c.faults.stallAfter &&
                                 c.faults.stallAfter->page == 1;
                      }},
        FaultListCase{"split=10:5,max-read=7,packet=100", true,
                      [](const DeviceConfig& c) {
                          // The parser keeps the offsets in the order given, 10 before 5; putting
                          // them in order is left to the device.
                          return c.faults.splitAt == std::vector<std::size_t>{10, 5} && c.faults.maxReadSize == 7 &&
                                 c.packetPayload == 100;
                      }},
        FaultListCase{"no-page-info=3,unknown-coding=2,resend=1,noise,flood", true,
                      [](const DeviceConfig& c) {
                          return c.faults.noPageInfo == 3 && c.faults.unknownCoding == 2 &&
                                 c.faults.resendLastPacket == 1 && c.faults.noiseBeforeReplies && c.faults.flood;
                      }},
        FaultListCase{"resend=0", false, nullptr}, FaultListCase{"no-page-info", false, nullptr},
        FaultListCase{"jam=1", false, nullptr}, FaultListCase{"jam=", false, nullptr},
        FaultListCase{"drop=2", false, nullptr}, FaultListCase{"packet=0", false, nullptr},
        FaultListCase{"garbage=1", false, nullptr}, FaultListCase{"", false, nullptr},
        FaultListCase{"jam=2,,empty-feeder", false, nullptr}, FaultListCase{"max-read=-3", false, nullptr}));

TEST(FeederTest, GivenPagesLieInTheFeederAndJamThere) {
    std::vector<std::string> paths;
    std::vector<Bitmap> pages;
    for (int i = 0; i < 3; ++i) {
        // The widths are 1001, 1009 and 1017, and the seeds differ too, so swapped sheets could
        // not pass for each other. Each width is one more than a multiple of 8, which leaves a
        // partly used last byte in every row.
        pages.push_back(test::PatternPage(1001 + 8 * i, 40, static_cast<std::uint32_t>(i + 1)));
        paths.push_back(::testing::TempDir() + "qm_feeder_" + std::to_string(i) + ".pbm");
        WriteWholeFile(paths.back(), EncodePbm(pages.back()));
    }
    FileOptions options;
    options.coding = Coding::MH;
    DeviceConfig config;
    config.faults.jamAtPage = 3;
    auto device = std::make_shared<EmulatedDevice>(DocumentStore::WithImages(paths, options), config);
    // The files can go already: the store read them when it was built, and the scans below must
    // work without them.
    for (const std::string& path : paths) std::remove(path.c_str());
    test::Connection c(device);
    c.Send(test::Job("@PJL SCAN START 0.0.0.0.0"));
    auto first = test::PagesFrom(c.ReadAll());
    c.Send(test::Job("@PJL SCAN TREATERROR 1"));
    auto rest = test::PagesFrom(c.ReadAll());
    // The jam at page 3 splits the scan: two sheets before it, one after the host says to go on.
    // The last is appended so that all three can be compared in order.
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(rest.size(), 1u);
    first.push_back(rest[0]);
    for (std::size_t i = 0; i < pages.size(); ++i) {
        // Each sheet is decoded with its own width and height, and with the coding chosen in the
        // options above.
        const Bitmap got = test::DecodeWithLibtiff(first[i], Coding::MH, pages[i].Width(), pages[i].Height());
        EXPECT_TRUE(got == pages[i]) << "sheet " << i + 1;
    }
    // Box 1, file 1 holds the same pages.
    c.Send(test::Job("@PJL SCAN FILESTART 1.1.0"));
    // This compares the coded bytes, not just the pixels: the box and the feeder must deliver
    // identical data.
    EXPECT_EQ(test::PagesFrom(c.ReadAll()), first);
}

}  // namespace
}  // namespace qm::emulator
