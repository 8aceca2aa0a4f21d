// A whole transfer on Windows through the six entry points: the scripted
// device behind the routed device calls sends a stored file of two MH-coded
// pages, and the host takes each BMP with the page handshake.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "decode_test_util.h"
#include "quelmorn/quelmorn.h"
#include "support/test_support.h"

namespace qm {
namespace {

using test::Record;
using test::Words;

// The width is a multiple of 32, so a row is 216 bytes with no padding in the BMP, and the size
// and row offsets in TakePage can use kStride alone.
constexpr int kWidth = 1728;
constexpr int kStride = kWidth / 8;

// One MH line: white 8, black 8, white 1712 (1664 + 48) after its EOL.
std::string CodedPage(int lines) {
    // A coded line is 12 + 5 + 6 + 6 + 8 = 37 bits and lines are not byte-aligned, so 40 lines and
    // the closing mark make 1480 + 72 bits, or 194 bytes.
    qmtest::BitStream bits;
    for (int i = 0; i < lines; ++i) bits.Add("000000000001").Add("10011").Add("000101").Add("011000").Add("00001011");
    // Six EOLs in a row are the T.4 end-of-page mark.
    bits.Repeat("000000000001", 6);
    const qmtest::Bytes bytes = bits.ToBytes();
    return std::string(bytes.begin(), bytes.end());
}

std::string PageRecords(int lines, int packet) {
    const std::string coded = CodedPage(lines);
    // The page record carries the coded size, so the whole page is coded before its first packet
    // is cut.
    std::string records = Record(8643, 0, Words({0, 1, 1, 0, 0, kWidth, lines, static_cast<int>(coded.size())}));
    int sequence = 1;
    for (std::size_t at = 0; at < coded.size(); at += static_cast<std::size_t>(packet), ++sequence) {
        // Only the final packet gets type 3. Because of the >=, a page that fills its last packet
        // exactly ends with that packet, not with an empty one.
        const bool last = at + static_cast<std::size_t>(packet) >= coded.size();
        records += test::Packet(last ? 3 : 1, sequence, coded.substr(at, static_cast<std::size_t>(packet)));
    }
    return records;
}

// Binary mode keeps Windows from translating line-end bytes in the image. A file that does not
// open gives an empty string, which then fails the size check in TakePage.
std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class WindowsTransferTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The BMP event is manual-reset, so waiting on it in TakePage does not clear it before
        // WaitForBmp runs. The next-page event is auto-reset, so one SetEvent releases one wait.
        bmpEvent_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        nextEvent_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        ASSERT_EQ(OpenPort(main_.hwnd(), bmpEvent_, nextEvent_, 1), 0);
        SetDSWnd(progress_.hwnd());
    }
    void TearDown() override {
        // The port is closed first because OpenPort was given both event handles, and the checks
        // for leftover temporary files belong after the transfer has ended.
        ClosePort();
        CloseHandle(bmpEvent_);
        CloseHandle(nextEvent_);
        EXPECT_TRUE(sandbox_.TempFiles("IMD").empty());
        EXPECT_TRUE(sandbox_.TempFiles("DEC").empty());
    }

    // Takes one page as a host does and checks its BMP: every row holds the
    // line's white 8, black 8, white rest.
    void TakePage(int lines) {
        ASSERT_EQ(WaitForSingleObject(bmpEvent_, 20000), WAIT_OBJECT_0);
        HGLOBAL block = nullptr;
        ASSERT_EQ(WaitForBmp(&block), WAIT_OBJECT_0);
        ASSERT_NE(block, nullptr);
        std::string path = test::TakeBlock(reinterpret_cast<LPARAM>(block));
        // Cuts the string at its first NUL, since the block may be longer than the path in it.
        path.resize(std::strlen(path.c_str()));
        const std::string bmp = ReadWhole(path);
        // The 62 bytes are a 14-byte file header, a 40-byte info header and two 4-byte palette
        // entries, so 40 lines give 62 + 216 * 40 = 8702 bytes.
        ASSERT_EQ(bmp.size(), 62u + static_cast<std::size_t>(kStride) * static_cast<std::size_t>(lines)) << path;
        EXPECT_EQ(bmp.substr(0, 2), "BM");
        std::string row(kStride, '\0');
        row[1] = '\xFF';
        for (int y = 0; y < lines; ++y) {
            ASSERT_EQ(bmp.substr(62 + static_cast<std::size_t>(kStride) * static_cast<std::size_t>(y), kStride), row)
                << "row " << y;
        }
        // ReadWhole has closed its stream by now, so Windows can delete the file. The host signals
        // for the next page only once it is done with this one.
        EXPECT_TRUE(DeleteFileA(path.c_str()));
        SetEvent(nextEvent_);
    }

    test::Sandbox sandbox_;
    test::ClockScope clock_{std::make_shared<test::ScaledClock>(20)};
    test::FakeDeviceScope device_;
    test::HostWindow main_;
    test::HostWindow progress_;
    HANDLE bmpEvent_ = nullptr;
    HANDLE nextEvent_ = nullptr;
};

TEST_F(WindowsTransferTest, StoredFileOfTwoPagesArrivesAsBmps) {
    // The reply must be in place before SendCommand, and writes without FILESTART get no answer.
    // Packets of 100 split the 194-byte first page into 100 and 94 bytes, while the second page
    // fits in one packet.
    device_->OnWrite([this](const std::string& job) {
        if (job.find("FILESTART") == std::string::npos) return;
        device_->Feed(Record(8578, 0, "") + Record(8642, 0, Words({1, 2, 0, 0, 0, 0, 0, 0, 0, 2, 7})) +
                      PageRecords(40, 100) + PageRecords(25, 4000));
    });
    CommandResult info{};
    ASSERT_EQ(SendCommand(QM_CMD_FILESTART, 1, 1, 0, 0, 0, &info), 0);
    TakePage(40);
    TakePage(25);

    MSG msg{};
    EXPECT_TRUE(main_.WaitFor(QM_MSG_FIRST_PAGE, &msg));
    int pageInfos = 0;
    // Counted after both pages are taken: one matching progress message is expected for each page.
    for (const MSG& m : progress_.Drain()) pageInfos += (m.message == QM_MSG_PROGRESS && m.wParam == 1);
    EXPECT_EQ(pageInfos, 2);
    // The job went to the device through the routed WriteFile, framed.
    ASSERT_FALSE(device_->Writes().empty());
    EXPECT_NE(device_->Writes().front().find("@PJL SCAN FILESTART"), std::string::npos);
}

TEST_F(WindowsTransferTest, NoDeviceRegisteredMeansTheSystemsDeviceFileAndStatus2) {
    // SetUp has already opened the port on the scripted device, so that session ends and the
    // device is withdrawn before the second open.
    ClosePort();
    platform::UnregisterDevice(test::kPortName);
    EXPECT_EQ(OpenPort(main_.hwnd(), bmpEvent_, nextEvent_, 1), 2);
    EXPECT_TRUE(sandbox_.Boxes().empty());
}

}  // namespace
}  // namespace qm
