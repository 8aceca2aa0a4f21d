// Local write failures during a transfer (page file, decoded page, BMP): the
// page is lost, never handed over as complete; the host hears the file and the
// system's reason through the message-box handler; nothing is left behind and
// the next page arrives whole.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "emulator/device.h"
#include "quelmorn/quelmorn.h"
#include "support/connection_fixture.h"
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

class WriteFailureTest : public test::ConnectionFixture, public ::testing::WithParamInterface<WriteFault> {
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
    }
    void TearDown() override {
        platform::SetWriteFaultHook({});
        ConnectionFixture::TearDown();
        emulator::UninstallDevice();
        EXPECT_TRUE(sandbox_.TempFiles("IMD").empty());
        EXPECT_TRUE(sandbox_.TempFiles("DEC").empty());
    }
    // Waits for the next page; its BMP's bytes, or "" for a null handle.
    std::string TakePageBytes() {
        const std::string path = TakePage().value_or("");
        std::string bytes;
        if (!path.empty()) {
            bytes = test::FileBytes(path);
            DeleteFileA(path.c_str());
        }
        LetNextCome();
        return bytes;
    }

    std::vector<Bitmap> pages_;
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
    ASSERT_EQ(OpenWithProgress(), 0);
    CommandResult info{};
    ASSERT_EQ(SendCommand(QM_CMD_FILESTART, 1, 2, 0, 0, 0, &info), 0);

    if (fault.announced) {
        EXPECT_EQ(TakePageBytes(), "") << "a page that could not be written is never handed over";
    }
    // The next page comes whole.
    const std::string bmp = TakePageBytes();
    platform::SetWriteFaultHook({});
    ASSERT_TRUE(test::BmpHolds(bmp, pages_[1]));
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
