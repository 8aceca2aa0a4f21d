// The connection's private temporary directory: names planted in the shared
// temporary directory cannot stop a scan, the directory goes at ClosePort once
// empty, delivered pages stay with the host, and directories of processes
// that are gone are swept, safely, by the next open.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "emulator/device.h"
#include "quelmorn/quelmorn.h"
#include "support/connection_fixture.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace qm::hardening {
namespace {

using emulator::Bitmap;

// A process id that belonged to a process now gone.
long DeadPid() {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    int status = 0;
    waitpid(child, &status, 0);
    return static_cast<long>(child);
}

class TempDirectoryTest : public test::ConnectionFixture {
protected:
    void SetUp() override {
        emulator::DocumentStore store;
        store.AddBox(2, "TEMP");
        Bitmap page(64, 48);
        page.FillRect(4, 4, 30, 20);
        page_ = page;
        store.AddFile(2, {{page, 0}});
        emulator::InstallDevice(std::make_shared<emulator::EmulatedDevice>(std::move(store)));
    }
    void TearDown() override {
        ConnectionFixture::TearDown();
        emulator::UninstallDevice();
    }
    int Open() { return OpenWithProgress(); }
    // Scans the one-page file and returns the delivered BMP's path (left in place).
    std::string ScanPage() {
        CommandResult info{};
        EXPECT_EQ(SendCommand(QM_CMD_FILESTART, 1, 2, 0, 0, 0, &info), 0);
        const std::string path = TakePage().value_or("");
        if (path.empty()) return {};
        LetNextCome();
        return path;
    }
    std::string Base() const { return sandbox_.TempDir(); }

    Bitmap page_{1, 1};
};

TEST_F(TempDirectoryTest, EachConnectionHasAnOwnerOnlyDirectoryGoneAtCloseWhenEmpty) {
    ASSERT_EQ(Open(), 0);
    const std::string dir = platform::PrivateTempDirectory();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(fs::path(dir).parent_path(), fs::path(Base()));
    EXPECT_NE(dir.find("quelmorn-" + std::to_string(getpid()) + "-"), std::string::npos) << dir;
    struct stat st {};
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    char temp[MAX_PATH] = {};
    ASSERT_GT(GetTempPathA(MAX_PATH, temp), 0u);
    EXPECT_EQ(std::string(temp), dir + "/");

    const std::string bmp = ScanPage();
    EXPECT_EQ(fs::path(bmp).parent_path(), fs::path(dir));
    DeleteFileA(bmp.c_str());
    ClosePort();
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_TRUE(platform::PrivateTempDirectory().empty());
}

TEST_F(TempDirectoryTest, ADeliveredPageOutlivesTheCloseAndItsDirectoryGoesLater) {
    ASSERT_EQ(Open(), 0);
    const std::string dir = platform::PrivateTempDirectory();
    const std::string bmp = ScanPage();
    ClosePort();
    ASSERT_TRUE(fs::exists(bmp)) << "the host owns the delivered page";
    std::ifstream in(bmp, std::ios::binary);
    char magic[2] = {};
    in.read(magic, 2);
    EXPECT_EQ(std::string(magic, 2), "BM");
    DeleteFileA(bmp.c_str());
    ASSERT_EQ(Open(), 0);  // the empty directory of the earlier connection is swept
    EXPECT_FALSE(fs::exists(dir));
}

TEST_F(TempDirectoryTest, PlantedPageFileNamesDoNotStopAScan) {
    for (unsigned n = 1; n <= 0xFFFF; ++n) {
        char name[16];
        std::snprintf(name, sizeof name, "/IMD%04X.tmp", n);
        const int fd = open((Base() + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0) << name;
        close(fd);
    }
    ASSERT_EQ(Open(), 0);
    const std::string bmp = ScanPage();
    ASSERT_FALSE(bmp.empty());
    std::ifstream in(bmp, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t stride = 8;
    ASSERT_EQ(bytes.size(), 62 + stride * 48);
    for (int y = 0; y < 48; ++y) {
        EXPECT_EQ(bytes.substr(62 + stride * static_cast<std::size_t>(y), page_.Stride()),
                  std::string(reinterpret_cast<const char*>(page_.Row(y)), page_.Stride()));
    }
    DeleteFileA(bmp.c_str());
}

TEST_F(TempDirectoryTest, LeftoversOfProcessesThatAreGoneAreSweptSafely) {
    const std::string dead = std::to_string(DeadPid());
    // A dead process's directory with its page files: removed.
    const std::string gone = Base() + "/quelmorn-" + dead + "-a1b2c3";
    fs::create_directory(gone);
    std::ofstream(gone + "/IMD0001.tmp") << "page";
    std::ofstream(gone + "/DEC00A2.tmp") << "decoded";
    // One holding something that is not ours: our files go, it stays.
    const std::string mixed = Base() + "/quelmorn-" + dead + "-d4e5f6";
    fs::create_directory(mixed);
    std::ofstream(mixed + "/IMD0002.tmp") << "page";
    std::ofstream(mixed + "/notes.txt") << "keep";
    // A link planted under such a name, pointing at a directory with our
    // names in it: not followed, not removed.
    const std::string victim = Base() + "/../victim";
    fs::create_directory(victim);
    std::ofstream(victim + "/IMD0003.tmp") << "precious";
    const std::string link = Base() + "/quelmorn-" + dead + "-zzzzzz";
    fs::create_directory_symlink(fs::absolute(victim), link);
    // A live process's directory (pid 1) and a name that is not ours: kept.
    const std::string live = Base() + "/quelmorn-1-q9q9q9";
    fs::create_directory(live);
    const std::string other = Base() + "/quelmorn-x-abcdef";
    fs::create_directory(other);

    ASSERT_EQ(Open(), 0);
    EXPECT_FALSE(fs::exists(gone));
    EXPECT_TRUE(fs::exists(mixed + "/notes.txt"));
    EXPECT_FALSE(fs::exists(mixed + "/IMD0002.tmp"));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::exists(victim + "/IMD0003.tmp"));
    EXPECT_TRUE(fs::exists(live));
    EXPECT_TRUE(fs::exists(other));
}

}  // namespace
}  // namespace qm::hardening
