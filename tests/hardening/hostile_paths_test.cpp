// Links planted by another user in the shared directories: the trace
// directory and the trace files cannot be redirected, and page files are
// never written through a link, however many names are taken by links.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "quelmorn/quelmorn.h"
#include "support/connection_fixture.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace qm::hardening {
namespace {

using test::FileBytes;
using test::Words;

class HostilePathsTest : public test::ConnectionFixture {
protected:
    void SetUp() override {
        victimDir_ = sandbox_.TempDir() + "/../victim";
        fs::create_directory(victimDir_);
        victim_ = victimDir_ + "/precious";
        std::ofstream(victim_) << "precious";
    }
    void TearDown() override {
        ConnectionFixture::TearDown();
        platform::SetTraceDirectory(sandbox_.TraceDir());
        EXPECT_EQ(FileBytes(victim_), "precious");
    }

    test::ClockScope clock_{std::make_shared<test::ScaledClock>()};
    test::FakeDeviceScope device_;
    std::string victimDir_;
    std::string victim_;
};

TEST_F(HostilePathsTest, TraceFileNamesPlantedAsLinksAreNotFollowed) {
    for (const char* name : {"Data.tmp", "DataID.tmp", "DataSped.txt", "twsrc1.log"}) {
        fs::create_symlink(victim_, sandbox_.TraceDir() + "/" + name);
    }
    ASSERT_EQ(Open(), 0);
    device_->Feed(test::Record(8449, 0, Words({5})));  // read, traced (or not) and handled
    CommandResult info{};
    SendCommand(QM_CMD_VERSION, 0, 0, 0, 0, 0, &info);  // logs its job
    ClosePort();
    for (const char* name : {"Data.tmp", "DataID.tmp", "DataSped.txt", "twsrc1.log"}) {
        EXPECT_TRUE(fs::is_symlink(sandbox_.TraceDir() + "/" + name)) << name;
    }
}

struct HostileDirectory {
    const char* name;
    // Makes the trace directory at `dir` hostile; victimDir is a directory
    // of the user's that must stay untouched.
    void (*plant)(const std::string& dir, const std::string& victimDir);
};

TEST_F(HostilePathsTest, HostileTraceDirectoriesAreRefused) {
    const HostileDirectory cases[] = {
        {"a link to another directory",
         [](const std::string& dir, const std::string& victimDir) { fs::create_directory_symlink(victimDir, dir); }},
        {"writable by others",
         [](const std::string& dir, const std::string&) {
             fs::create_directory(dir);
             chmod(dir.c_str(), 0777);
         }},
        {"writable by the group",
         [](const std::string& dir, const std::string&) {
             fs::create_directory(dir);
             chmod(dir.c_str(), 0770);
         }},
        {"a file, not a directory",
         [](const std::string& dir, const std::string&) { std::ofstream(dir) << "x"; }},
    };
    int n = 0;
    for (const HostileDirectory& c : cases) {
        const std::string dir = sandbox_.TempDir() + "/../trace-" + std::to_string(n++);
        c.plant(dir, victimDir_);
        platform::SetTraceDirectory(dir);
        EXPECT_EQ(platform::TraceDirectory(), "") << c.name;
        ASSERT_EQ(Open(), 0) << c.name;  // tracing is off; the connection works
        ClosePort();
        EXPECT_FALSE(fs::exists(victimDir_ + "/Data.tmp")) << c.name;
        EXPECT_FALSE(fs::exists(victimDir_ + "/DataID.tmp")) << c.name;
        std::error_code ignored;
        if (!fs::is_symlink(dir)) {
            EXPECT_FALSE(fs::exists(dir + "/Data.tmp")) << c.name;
        }
        fs::remove_all(dir, ignored);
    }
}

// Page, decoded page and BMP files are made by GetTempFileNameA (created
// exclusively, never through a link) and then opened by the library's file
// objects; a link planted under such a name between the two is not followed
// in any mode the library opens files with.
TEST_F(HostilePathsTest, FilesAreNeverOpenedThroughAPlantedLink) {
    const std::string link = sandbox_.TempDir() + "/IMD1234.tmp";
    fs::create_symlink(victim_, link);
    for (platform::OpenMode mode : {platform::OpenMode::Read, platform::OpenMode::WriteTruncate,
                                    platform::OpenMode::ReadWriteTruncate, platform::OpenMode::Append}) {
        platform::File file;
        EXPECT_FALSE(file.Open(link.c_str(), mode)) << static_cast<int>(mode);
        EXPECT_EQ(platform::OpenStream(link.c_str(), mode), nullptr) << static_cast<int>(mode);
    }
    // A new temporary name is never the planted one.
    char name[MAX_PATH] = {};
    for (int i = 0; i < 50; ++i) {
        ASSERT_NE(GetTempFileNameA((sandbox_.TempDir() + "/").c_str(), "IMD", 0, name), 0u);
        EXPECT_FALSE(fs::is_symlink(name));
        DeleteFileA(name);
    }
    fs::remove(link);
}

}  // namespace
}  // namespace qm::hardening
