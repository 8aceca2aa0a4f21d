// Local write failures during a transfer (page file, decoded page, BMP): the
// page is lost, never handed over as complete; the host hears the file and the
// system's reason through the message-box handler; nothing is left behind and
// the next page arrives whole.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "emulator/device.h"
#include "quelmorn/quelmorn.h"
#include "support/test_support.h"

namespace qm {
namespace {

using emulator::Bitmap;

bool Named(const std::string& path, const char* prefix) {
    const std::size_t slash = path.rfind('/');
    return path.compare(slash == std::string::npos ? 0 : slash + 1, 3, prefix) == 0;
}

// Which calls of the fault hook fail: it is called when a file is created
// (GetTempFileNameA), opened for writing and written.
struct WriteFault {
    const char* name;
    const char* prefix;  // files of this name
    int whichFile;       // the first (0) or second (1) file of that prefix seen
    int fromCall;        // calls on that file from this one on (0: its creation) fail
    const char* reported;  // what the message names: "file" or "directory"
    // A page whose page file failed is dropped before delivery (no event);
    // one whose decoded page or BMP failed is announced with a null handle.
    bool announced;
};

class WriteFailureTest : public ::testing::TestWithParam<WriteFault> {
protected:
    void SetUp() override {
        emulator::DocumentStore store;
        store.AddBox(2, "DISK");
        for (int seed : {3, 9}) {
            Bitmap page(96, 64);
            page.FillRect(seed, 5, 40, 30 + seed);
            pages_.push_back(page);
        }
        store.AddFile(2, {{pages_[0], 0}, {pages_[1], 0}});
        emulator::DeviceConfig config;
        config.packetPayload = 16;  // several packets a page
        emulator::InstallDevice(std::make_shared<emulator::EmulatedDevice>(std::move(store), config));
        bmpEvent_ = CreateEventA(nullptr, 1, 0, nullptr);
        nextEvent_ = CreateEventA(nullptr, 0, 0, nullptr);
    }
    void TearDown() override {
        platform::SetWriteFaultHook({});
        ClosePort();
        emulator::UninstallDevice();
        CloseHandle(bmpEvent_);
        CloseHandle(nextEvent_);
        EXPECT_TRUE(sandbox_.TempFiles("IMD").empty());
        EXPECT_TRUE(sandbox_.TempFiles("DEC").empty());
    }
    // Waits for the next page; its BMP's bytes, or "" for a null handle.
    std::string TakePage() {
        EXPECT_EQ(WaitForSingleObject(bmpEvent_, 20000), WAIT_OBJECT_0);
        HGLOBAL block = nullptr;
        EXPECT_EQ(WaitForBmp(&block), WAIT_OBJECT_0);
        std::string bytes;
        if (block != nullptr) {
            std::string path = test::TakeBlock(reinterpret_cast<LPARAM>(block));
            path.resize(std::strlen(path.c_str()));
            std::ifstream in(path, std::ios::binary);
            std::ostringstream out;
            out << in.rdbuf();
            bytes = out.str();
            DeleteFileA(path.c_str());
        }
        SetEvent(nextEvent_);
        return bytes;
    }

    test::Sandbox sandbox_;
    test::HostWindow main_;
    test::HostWindow progress_;
    std::vector<Bitmap> pages_;
    HANDLE bmpEvent_ = nullptr;
    HANDLE nextEvent_ = nullptr;
};

TEST_P(WriteFailureTest, ThePageIsLostAndReportedWithItsFileAndReason) {
    const WriteFault& fault = GetParam();
    std::mutex mutex;
    std::vector<std::string> seen;  // files of the prefix, in order
    std::map<std::string, int> calls;
    std::string failedPath;
    platform::SetWriteFaultHook([&](const std::string& path) {
        if (!Named(path, fault.prefix)) return 0;
        std::lock_guard lock(mutex);
        if (calls[path]++ == 0) seen.push_back(path);
        const bool target = seen.size() == static_cast<std::size_t>(fault.whichFile) + 1 && seen.back() == path;
        if (!target || calls[path] - 1 < fault.fromCall) return 0;
        failedPath = path;
        return ENOSPC;
    });
    ASSERT_EQ(OpenPort(main_.hwnd(), bmpEvent_, nextEvent_, 1), 0);
    SetDSWnd(progress_.hwnd());
    CommandResult info{};
    ASSERT_EQ(SendCommand(QM_CMD_FILESTART, 1, 2, 0, 0, 0, &info), 0);

    if (fault.announced) {
        EXPECT_EQ(TakePage(), "") << "a page that could not be written is never handed over";
    }
    // The next page comes whole.
    const std::string bmp = TakePage();
    platform::SetWriteFaultHook({});
    const std::size_t stride = 12;
    ASSERT_EQ(bmp.size(), 62 + stride * 64);
    for (int y = 0; y < 64; ++y) {
        ASSERT_EQ(bmp.substr(62 + stride * static_cast<std::size_t>(y), pages_[1].Stride()),
                  std::string(reinterpret_cast<const char*>(pages_[1].Row(y)), pages_[1].Stride()))
            << "row " << y;
    }
    const std::vector<test::Sandbox::Box> boxes = sandbox_.Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    const std::string& text = boxes[0].text;
    EXPECT_NE(text.find(std::strerror(ENOSPC)), std::string::npos) << text;
    ASSERT_FALSE(failedPath.empty());
    const std::string named = std::string(fault.reported) == "file"
                                  ? failedPath
                                  : failedPath.substr(0, failedPath.rfind('/') + 1);
    EXPECT_NE(text.find(named), std::string::npos) << text << " should name " << named;
}

INSTANTIATE_TEST_SUITE_P(
    Files, WriteFailureTest,
    ::testing::Values(WriteFault{"PageFileNotCreated", "IMD", 0, 0, "directory", false},
                      WriteFault{"PageFileNotOpened", "IMD", 0, 1, "file", false},
                      WriteFault{"PageFileWriteFails", "IMD", 0, 3, "file", false},  // its second packet
                      WriteFault{"DecodedPageNotCreated", "DEC", 0, 0, "directory", true},
                      WriteFault{"DecodedPageNotOpened", "DEC", 0, 1, "file", true},
                      WriteFault{"BmpNotCreated", "IMD", 1, 0, "directory", true},
                      WriteFault{"BmpWriteFails", "IMD", 1, 2, "file", true}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace qm
