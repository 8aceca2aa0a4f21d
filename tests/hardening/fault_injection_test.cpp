// Faults injected through the platform's device registry while whole
// transfers run through the six entry points: failed opens, writes, device-ID
// queries and reads, garbage and silence mid-page, CANCEL, ClosePort and
// Reset at every step, and a host that never takes its page. Every case ends
// with the connection usable (a clean transfer delivers its page) or closed,
// and with no "IMD" or "DEC" file left.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "emulator/bitmap.h"
#include "emulator/fax_coding.h"
#include "exports/connection.h"
#include "support/connection_access.h"
#include "pipeline/hide_dialog.h"
#include "quelmorn/quelmorn.h"
#include "support/test_support.h"

namespace qm::hardening {
namespace {

using emulator::Bitmap;
using emulator::Coding;
using test::Record;
using test::Words;

Bitmap MakePage(int width, int height, int seed) {
    Bitmap page(width, height);
    page.FillRect(0, 0, width, 2);
    for (int y = 4; y + 6 < height; y += 9) {
        for (int x = seed % 13; x + 8 < width; x += 11 + (x + y + seed) % 7) page.FillRect(x, y, 2 + x % 5, 5);
    }
    return page;
}

std::string Coded(const Bitmap& page, Coding coding) {
    const std::vector<std::uint8_t> bytes = emulator::EncodePage(page, coding);
    return std::string(bytes.begin(), bytes.end());
}

// Page information and packets of `packet` bytes, the last with flag 3.
std::string PageRecords(const Bitmap& page, Coding coding, std::size_t packet = 400) {
    const std::string coded = Coded(page, coding);
    std::string records = Record(8643, 0, Words({0, 1, static_cast<int>(coding), 0, 0, page.Width(),
                                                 page.Height(), static_cast<int>(coded.size() & 0xFFFF)}));
    int sequence = 1;
    for (std::size_t at = 0; at < coded.size(); at += packet, ++sequence) {
        records += test::Packet(at + packet >= coded.size() ? 3 : 1, sequence, coded.substr(at, packet));
    }
    return records;
}

std::string FileInfo(int pages) { return Record(8642, 0, Words({1, 2, 0, 0, 0, 0, 0, 0, 0, pages, 7})); }
const std::string kFileStartReply = Record(8578, 0, "");
const std::string kCancelReply = Record(8581, 0, "");

std::string FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool Eventually(const std::function<bool()>& condition, int milliseconds = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

class FaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        bmpEvent_ = CreateEventA(nullptr, 1, 0, nullptr);
        nextEvent_ = CreateEventA(nullptr, 0, 0, nullptr);
        device_->OnWrite([this](const std::string& job) {
            std::lock_guard lock(answersMutex_);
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
    int Open() {
        const int status = OpenPort(main_.hwnd(), bmpEvent_, nextEvent_, 1);
        if (status == 0) SetDSWnd(progress_.hwnd());
        return status;
    }
    void Answer(const std::string& command, const std::string& reply) {
        std::lock_guard lock(answersMutex_);
        answers_.emplace_back(command, reply);
    }
    void ClearAnswers() {
        std::lock_guard lock(answersMutex_);
        answers_.clear();
    }
    // Takes whatever page is announced (if any) as a host does and deletes it.
    void TakeAnyPage() {
        if (WaitForSingleObject(bmpEvent_, 0) != WAIT_OBJECT_0) return;
        HGLOBAL block = nullptr;
        WaitForBmp(&block);
        if (block != nullptr) DeleteFileA(test::TakeBlock(reinterpret_cast<LPARAM>(block)).c_str());
        SetEvent(nextEvent_);
    }
    // Drops what the device still holds.
    void DrainDevice() {
        char sink[5000];
        DWORD got = 0;
        while (!device_->Drained()) device_->Read(sink, sizeof sink, &got);
    }
    // Waits until the port thread has read everything the device sent and
    // finished with it (two further ticks have read).
    void Settle() {
        ASSERT_TRUE(Eventually([this] { return device_->Drained(); }));
        const int reads = device_->reads.load();
        ASSERT_TRUE(Eventually([&] { return device_->reads.load() >= reads + 2; }));
    }
    // Proves the connection usable: a one-page transfer delivers the page
    // exactly, and the host takes it.
    void ExpectCleanTransfer(const std::string& label) {
        ClearAnswers();
        if (qm::test::State().IsOpen()) Settle();
        DrainDevice();
        ResetEvent(bmpEvent_);
        SetDSWnd(progress_.hwnd());
        const Bitmap page = MakePage(320, 40, 9);
        Answer("FILESTART", kFileStartReply + FileInfo(1));
        CommandResult info{};
        ASSERT_EQ(SendCommand(QM_CMD_FILESTART, 1, 1, 0, 0, 0, &info), 0) << label;
        device_->Feed(PageRecords(page, Coding::MMR));
        ASSERT_EQ(WaitForSingleObject(bmpEvent_, 20000), WAIT_OBJECT_0) << label;
        HGLOBAL block = nullptr;
        ASSERT_EQ(WaitForBmp(&block), WAIT_OBJECT_0) << label;
        ASSERT_NE(block, nullptr) << label;
        std::string path = test::TakeBlock(reinterpret_cast<LPARAM>(block));
        path.resize(std::strlen(path.c_str()));
        const std::string bmp = FileBytes(path);
        const std::size_t stride = (320 + 31) / 32 * 4;
        ASSERT_EQ(bmp.size(), 62 + stride * 40) << label;
        for (int y = 0; y < 40; ++y) {
            ASSERT_EQ(bmp.substr(62 + stride * static_cast<std::size_t>(y), page.Stride()),
                      std::string(reinterpret_cast<const char*>(page.Row(y)), page.Stride()))
                << label << ": row " << y;
        }
        DeleteFileA(path.c_str());
        SetEvent(nextEvent_);
        EXPECT_TRUE(Eventually([] { return qm::test::State().bSendPic.load() == 0 && qm::test::State().bWaitData.load() == 0; })) << label;
        EXPECT_TRUE(sandbox_.TempFiles("IMD").empty()) << label;
        EXPECT_TRUE(sandbox_.TempFiles("DEC").empty()) << label;
        ClearAnswers();
    }
    bool ProgressGot(UINT message) { return progress_.WaitFor(message, nullptr, 100); }

    test::Sandbox sandbox_;
    std::shared_ptr<test::ScaledClock> clock_ = std::make_shared<test::ScaledClock>(50);
    test::ClockScope clockScope_{clock_};
    test::FakeDeviceScope device_;
    test::HostWindow main_;
    test::HostWindow progress_;
    HANDLE bmpEvent_ = nullptr;
    HANDLE nextEvent_ = nullptr;
    std::mutex answersMutex_;
    std::vector<std::pair<std::string, std::string>> answers_;
};

// ---------------------------------------------------------------------------
// Failed opens, writes, device-ID queries and replies that never come.
// ---------------------------------------------------------------------------

struct OpenFault {
    const char* name;
    std::atomic<bool> test::FakeDevice::*deviceFlag;  // or null: the open itself fails
    int status;
};

TEST_F(FaultTest, FailedOpensLeaveTheLibraryReadyForTheNextOpen) {
    const OpenFault faults[] = {
        {"open", nullptr, QM_OPEN_NO_DEVICE},
        {"get time-outs", &test::FakeDevice::failGetTimeouts, QM_OPEN_TIMEOUTS},
        {"set time-outs", &test::FakeDevice::failSetTimeouts, QM_OPEN_TIMEOUTS},
        {"device ID", &test::FakeDevice::failDeviceId, QM_OPEN_NOT_READY},
    };
    for (const OpenFault& fault : faults) {
        std::atomic<bool>& flag = fault.deviceFlag ? (*device_).*fault.deviceFlag : device_.failOpen;
        flag = true;
        EXPECT_EQ(Open(), fault.status) << fault.name;
        flag = false;
        ClosePort();  // does nothing after a failed open
        ASSERT_EQ(Open(), 0) << fault.name;
        ExpectCleanTransfer(fault.name);
        ClosePort();
    }
}

TEST_F(FaultTest, CommandFailuresLeaveTheConnectionUsable) {
    ASSERT_EQ(Open(), 0);
    struct CommandFault {
        const char* name;
        std::atomic<bool>* flag;  // null: the device simply never answers
        int status;
    };
    const CommandFault faults[] = {
        {"write", &device_->failWrite, QM_ERR_WRITE},
        {"device ID", &device_->failDeviceId, QM_ERR_WRITE},
        {"no reply", nullptr, QM_ERR_NO_REPLY},
    };
    for (const CommandFault& fault : faults) {
        if (fault.flag) *fault.flag = true;
        CommandResult info{};
        EXPECT_EQ(SendCommand(QM_CMD_FILESTART, 1, 1, 0, 0, 0, &info), fault.status) << fault.name;
        if (fault.flag) *fault.flag = false;
        EXPECT_EQ(qm::test::State().bWaitData.load(), 0) << fault.name;
        ExpectCleanTransfer(fault.name);
    }
}

// ---------------------------------------------------------------------------
// Reads that fail, garbage and silence in the middle of a page.
// ---------------------------------------------------------------------------

TEST_F(FaultTest, ReadsFailingMidPageThenRecovering) {
    ASSERT_EQ(Open(), 0);
    const Bitmap page = MakePage(320, 40, 9);
    const std::string records = PageRecords(page, Coding::MMR, 200);
    Answer("FILESTART", kFileStartReply + FileInfo(1));
    CommandResult info{};
    ASSERT_EQ(SendCommand(QM_CMD_FILESTART, 1, 1, 0, 0, 0, &info), 0);
    device_->Feed(records.substr(0, records.size() / 2));
    ASSERT_TRUE(Eventually([this] { return device_->Drained(); }));
    device_->failRead = true;
    const int before = device_->reads.load();
    ASSERT_TRUE(Eventually([&] { return device_->reads.load() > before + 20; }));
    device_->Feed(records.substr(records.size() / 2));
    device_->failRead = false;
    // The page comes whole once reads work again.
    ASSERT_EQ(WaitForSingleObject(bmpEvent_, 20000), WAIT_OBJECT_0);
    HGLOBAL block = nullptr;
    WaitForBmp(&block);
    ASSERT_NE(block, nullptr);
    std::string path = test::TakeBlock(reinterpret_cast<LPARAM>(block));
    path.resize(std::strlen(path.c_str()));
    EXPECT_EQ(FileBytes(path).size(), 62u + 40u * 40u);
    DeleteFileA(path.c_str());
    SetEvent(nextEvent_);
    ExpectCleanTransfer("after failed reads");
}

TEST_F(FaultTest, GarbageMidPageCostsOnlyTheDamagedPacket) {
    ASSERT_EQ(Open(), 0);
    const Bitmap page = MakePage(320, 40, 9);
    const std::string coded = Coded(page, Coding::MMR);
    std::string stream = Record(8643, 0, Words({0, 1, 3, 0, 0, 320, 40, 100}));
    int sequence = 1;
    for (std::size_t at = 0; at < coded.size(); at += 100, ++sequence) {
        std::string packet = test::Packet(at + 100 >= coded.size() ? 3 : 1, sequence, coded.substr(at, 100));
        if (sequence == 2) packet[packet.size() - 1] = 'X';  // its end marker damaged
        stream += packet;
        // Filler, a lone start marker and a false header between packets.
        stream += std::string("\x1b\xff\x00%-1", 7) + "%-123S" + Words({8645, 0, 30}) + "zz";
    }
    Answer("FILESTART", kFileStartReply + FileInfo(1));
    CommandResult info{};
    ASSERT_EQ(SendCommand(QM_CMD_FILESTART, 1, 1, 0, 0, 0, &info), 0);
    device_->Feed(stream);
    ASSERT_EQ(WaitForSingleObject(bmpEvent_, 20000), WAIT_OBJECT_0);
    MSG lost{};
    EXPECT_TRUE(progress_.WaitFor(QM_MSG_PACKET_LOST, &lost, 2000));
    EXPECT_EQ(lost.lParam, 3);  // packet 2 was lost
    TakeAnyPage();
    ExpectCleanTransfer("after garbage");
}

TEST_F(FaultTest, DeviceVanishingMidPageIsCaughtByTheWatchdog) {
    for (bool readsFail : {false, true}) {
        ASSERT_EQ(Open(), 0);
        const Bitmap page = MakePage(320, 40, 9);
        const std::string records = PageRecords(page, Coding::MH, 200);
        Answer("FILESTART", kFileStartReply + FileInfo(1));
        CommandResult info{};
        ASSERT_EQ(SendCommand(QM_CMD_FILESTART, 1, 1, 0, 0, 0, &info), 0);
        device_->Feed(records.substr(0, records.size() / 2));
        ASSERT_TRUE(Eventually([this] { return device_->Drained() && !sandbox_.TempFiles("IMD").empty(); }));
        device_->failRead = readsFail;  // gone: reads fail, or just nothing comes
        // Let 20 s and more pass on the watchdog's clock.
        bool expired = false;
        for (int i = 0; i < 400 && !expired; ++i) {
            clock_->Advance(1000);
            expired = progress_.WaitFor(QM_MSG_TIMEOUT, nullptr, 20);
        }
        EXPECT_TRUE(expired) << readsFail;
        // The page is thrown away just after the message.
        EXPECT_TRUE(Eventually([this] { return sandbox_.TempFiles("IMD").empty() && qm::test::State().bWaitData.load() == 0; }))
            << readsFail;
        // The device comes back: what it sends now is not taken as the rest
        // of the packet it was cut off in.
        device_->failRead = false;
        ExpectCleanTransfer(readsFail ? "watchdog, failing reads" : "watchdog, silence");
        ClosePort();
        ClearAnswers();
    }
}

// ---------------------------------------------------------------------------
// CANCEL, ClosePort and Reset at every step of a two-page transfer.
// ---------------------------------------------------------------------------

enum class Step { kBeforeCommand, kReplyOnly, kPageInfo, kMidPage, kPageInHand, kSecondPageMid };

const char* StepName(Step step) {
    switch (step) {
        case Step::kBeforeCommand: return "before the command";
        case Step::kReplyOnly: return "after the reply";
        case Step::kPageInfo: return "after the page information";
        case Step::kMidPage: return "in the middle of page 1";
        case Step::kPageInHand: return "page 1 announced, not taken";
        case Step::kSecondPageMid: return "page 1 taken, page 2 half there";
    }
    return "?";
}

constexpr Step kSteps[] = {Step::kBeforeCommand, Step::kReplyOnly, Step::kPageInfo,
                           Step::kMidPage,       Step::kPageInHand, Step::kSecondPageMid};

class StepTest : public FaultTest {
protected:
    // Runs a two-page transfer up to `step`.
    void RunTo(Step step) {
        const Bitmap page = MakePage(320, 40, 3);
        const std::string page1 = PageRecords(page, Coding::MR, 300);
        const std::string page2 = PageRecords(page, Coding::MH, 300);
        const std::size_t info1 = page1.find("%-123S", 1);  // page information ends where packet 1 starts
        // The device stops between records: a record it started it finishes.
        const std::size_t half1 = page1.find("%-123S", page1.size() / 2);
        const std::size_t half2 = page2.find("%-123S", page2.size() / 2);
        Answer("CANCEL", kCancelReply);
        std::string sent;
        switch (step) {
            case Step::kBeforeCommand: return;
            case Step::kReplyOnly: sent = kFileStartReply + FileInfo(2); break;
            case Step::kPageInfo: sent = kFileStartReply + FileInfo(2) + page1.substr(0, info1); break;
            case Step::kMidPage: sent = kFileStartReply + FileInfo(2) + page1.substr(0, half1); break;
            case Step::kPageInHand:
            case Step::kSecondPageMid:
                sent = kFileStartReply + FileInfo(2) + page1 + page2.substr(0, half2);
                break;
        }
        Answer("FILESTART", kFileStartReply + FileInfo(2));
        CommandResult info{};
        ASSERT_EQ(SendCommand(QM_CMD_FILESTART, 1, 1, 0, 0, 0, &info), 0);
        device_->Feed(sent.substr(kFileStartReply.size() + FileInfo(2).size()));
        ASSERT_TRUE(Eventually([this] { return device_->Drained(); }));
        if (step == Step::kMidPage) {
            ASSERT_TRUE(Eventually([this] { return !sandbox_.TempFiles("IMD").empty(); }));
        }
        if (step == Step::kPageInHand) {
            ASSERT_EQ(WaitForSingleObject(bmpEvent_, 20000), WAIT_OBJECT_0);
        }
        if (step == Step::kSecondPageMid) {
            ASSERT_EQ(WaitForSingleObject(bmpEvent_, 20000), WAIT_OBJECT_0);
            TakeAnyPage();
            ASSERT_TRUE(Eventually([this] { return !sandbox_.TempFiles("IMD").empty(); }));
        }
    }
};

TEST_F(StepTest, CancelAtEveryStep) {
    ASSERT_EQ(Open(), 0);
    for (Step step : kSteps) {
        RunTo(step);
        EXPECT_EQ(SendCommand(QM_CMD_CANCEL, 0, 1, 1, 0, 0, nullptr), 0) << StepName(step);
        EXPECT_TRUE(Eventually([] { return qm::test::State().bSendPic.load() == 0; })) << StepName(step);
        EXPECT_TRUE(sandbox_.TempFiles("IMD").empty()) << StepName(step);
        EXPECT_TRUE(qm::test::State().lstPage.IsEmpty()) << StepName(step);
        TakeAnyPage();  // a page announced before the cancel is the host's
        ExpectCleanTransfer(StepName(step));
    }
}

TEST_F(StepTest, ClosePortAtEveryStep) {
    for (Step step : kSteps) {
        ASSERT_EQ(Open(), 0);
        RunTo(step);
        ClosePort();
        EXPECT_TRUE(sandbox_.TempFiles("IMD").empty()) << StepName(step);
        EXPECT_TRUE(sandbox_.TempFiles("DEC").empty()) << StepName(step);
        ResetEvent(bmpEvent_);
        ASSERT_EQ(Open(), 0) << StepName(step);
        ExpectCleanTransfer(StepName(step));
        ClosePort();
    }
}

TEST_F(StepTest, ResetAtEveryStep) {
    ASSERT_EQ(Open(), 0);
    for (Step step : kSteps) {
        RunTo(step);
        Reset();
        // A page in progress is thrown away with the transfer it belonged to.
        EXPECT_TRUE(sandbox_.TempFiles("IMD").empty()) << StepName(step);
        TakeAnyPage();
        ExpectCleanTransfer(StepName(step));
    }
}

// ---------------------------------------------------------------------------
// A host that never takes its page.
// ---------------------------------------------------------------------------

TEST_F(FaultTest, HostNeverTakingItsPage) {
    ASSERT_EQ(Open(), 0);
    const Bitmap page = MakePage(320, 40, 9);
    Answer("FILESTART", kFileStartReply + FileInfo(2));
    CommandResult info{};
    ASSERT_EQ(SendCommand(QM_CMD_FILESTART, 1, 1, 0, 0, 0, &info), 0);
    // Both pages in one read: the second waits behind the first in the buffer.
    device_->Feed(PageRecords(page, Coding::MMR) + PageRecords(page, Coding::MH));
    ASSERT_EQ(WaitForSingleObject(bmpEvent_, 20000), WAIT_OBJECT_0);
    // The port thread waits for the host, with page 1 handed over.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(sandbox_.TempFiles("DEC").size(), 1u);
    const auto start = std::chrono::steady_clock::now();
    ClosePort();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(sandbox_.TempFiles("DEC").empty());
    EXPECT_TRUE(sandbox_.TempFiles("IMD").empty());
    ResetEvent(bmpEvent_);
    ASSERT_EQ(Open(), 0);
    ExpectCleanTransfer("after a page never taken");
}

}  // namespace
}  // namespace qm::hardening
