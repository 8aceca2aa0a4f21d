/*
 * Checks the calls that find the temporary directory, make temporary files, and move and delete
 * files, all on real files in a private directory. Before each test the fixture points the
 * temporary-directory override at a new ScratchDir, and afterwards it takes back the override and
 * any change to TMPDIR. Most tests pass that path to GetTempFileNameA and compare the number it
 * returns with the name it wrote. With a unique number of zero the call picks a free name and
 * creates the file; with any other it only formats the name.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>

#include "quelmorn/platform.h"
#include "scratch_dir.h"

using namespace qm::win32;  // the Win32 calls, as <windows.h> gives them

namespace {

using qm::platform::SetTempDirectory;

// The unique number in "<path><prefix><4 upper-case hex digits>.tmp", or -1
// when `name` does not have that form.
long UniqueIn(const std::string& name, const std::string& path, const std::string& prefix) {
    const std::string head = path + prefix;
    // Eight characters follow the head: four digits and ".tmp". The size is tested first because
    // compare throws when its start lies past the end of the string.
    if (name.size() != head.size() + 8 || name.compare(0, head.size(), head) != 0 ||
        name.compare(head.size() + 4, 4, ".tmp") != 0) {
        return -1;
    }
    const std::string digits = name.substr(head.size(), 4);
    // Needed before stol, which would also take lower-case digits, a sign or leading blanks, and
    // throws when it finds no number.
    if (digits.find_first_not_of("0123456789ABCDEF") != std::string::npos) {
        return -1;
    }
    return std::stol(digits, nullptr, 16);
}
using qm::platform::test::ReadText;
using qm::platform::test::ScratchDir;
using qm::platform::test::WriteText;

// Restores the temporary directory settings after each test.
class TempFiles : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmpdir = getenv("TMPDIR");
        // Kept apart from the value, so that a TMPDIR that was set but empty is not restored as
        // unset.
        hadTmpdir_ = tmpdir != nullptr;
        if (hadTmpdir_) {
            // Copied, because a later setenv or unsetenv may make the pointer from getenv invalid.
            savedTmpdir_ = tmpdir;
        }
        SetTempDirectory(dir_.path());
    }
    void TearDown() override {
        // An empty name removes the override. Left in place, it would point at a directory that is
        // deleted together with the fixture.
        SetTempDirectory("");
        if (hadTmpdir_) {
            setenv("TMPDIR", savedTmpdir_.c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }

    std::string TempPath() {
        char buffer[MAX_PATH];
        const DWORD n = GetTempPathA(MAX_PATH, buffer);
        // On success n is the length without the zero; for a buffer too small it is the size
        // needed, so n has to be below MAX_PATH. Failure gives an empty string.
        return n > 0 && n < MAX_PATH ? std::string(buffer, n) : std::string();
    }

    ScratchDir dir_;
    bool hadTmpdir_ = false;
    std::string savedTmpdir_;
};

TEST_F(TempFiles, TempPathIsTheOverrideWithATrailingSlash) {
    char buffer[MAX_PATH];
    const DWORD n = GetTempPathA(MAX_PATH, buffer);
    EXPECT_EQ(std::string(buffer), dir_.path() + "/");
    EXPECT_EQ(n, dir_.path().size() + 1);
}

TEST_F(TempFiles, TempPathFallsBackToTmpdirThenTmp) {
    // With the override gone the environment decides. A slash already at the end is not doubled,
    // and an empty TMPDIR counts as unset.
    SetTempDirectory("");
    setenv("TMPDIR", "/var/tmp/", 1);
    EXPECT_EQ(TempPath(), "/var/tmp/");
    unsetenv("TMPDIR");
    EXPECT_EQ(TempPath(), "/tmp/");
    setenv("TMPDIR", "", 1);
    EXPECT_EQ(TempPath(), "/tmp/");
}

TEST_F(TempFiles, TempPathTooSmallBufferGetsTheSizeNeeded) {
    // The two results count differently: the needed size includes the zero, the length on success
    // does not. The scratch path has 28 characters, so 30 is needed and 29 is returned.
    const DWORD needed = static_cast<DWORD>(dir_.path().size() + 2);  // slash and zero
    char buffer[MAX_PATH];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(GetTempPathA(needed - 1, buffer), needed);
    EXPECT_EQ(buffer[0], 'x');  // nothing written
    EXPECT_EQ(GetTempPathA(0, nullptr), needed);
    EXPECT_EQ(GetTempPathA(needed, buffer), needed - 1);
}

TEST_F(TempFiles, NameIsPathPrefixFourHexDigitsAndCreatedOwnerOnly) {
    const std::string path = TempPath();
    char name[MAX_PATH];
    // Only the first three characters of the prefix are used, so "IMDX" gives a name with "IMD".
    const UINT unique = GetTempFileNameA(path.c_str(), "IMDX", 0, name);
    ASSERT_NE(unique, 0u);
    EXPECT_EQ(UniqueIn(name, path, "IMD"), static_cast<long>(unique)) << name;
    struct stat st {};
    // lstat does not follow links, so this proves that the name itself is a regular file.
    ASSERT_EQ(lstat(name, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
}

TEST_F(TempFiles, ShortAndMissingPrefixes) {
    const std::string path = TempPath();
    char name[MAX_PATH];
    UINT unique = GetTempFileNameA(path.c_str(), "D", 0, name);
    EXPECT_EQ(UniqueIn(name, path, "D"), static_cast<long>(unique)) << name;
    unique = GetTempFileNameA(path.c_str(), nullptr, 0, name);
    EXPECT_EQ(UniqueIn(name, path, ""), static_cast<long>(unique)) << name;
}

TEST_F(TempFiles, PathWithoutTrailingSlashGetsOne) {
    char name[MAX_PATH];
    const UINT unique = GetTempFileNameA(dir_.path().c_str(), "DEC", 0, name);
    EXPECT_EQ(UniqueIn(name, dir_.path() + "/", "DEC"), static_cast<long>(unique)) << name;
}

TEST_F(TempFiles, ManyNamesAreAllDistinctFiles) {
    const std::string path = TempPath();
    std::set<std::string> names;
    // The files stay until the fixture is gone, so each call has to get past the names already
    // taken.
    for (int i = 0; i < 300; ++i) {
        char name[MAX_PATH];
        ASSERT_NE(GetTempFileNameA(path.c_str(), "IMD", 0, name), 0u);
        EXPECT_TRUE(names.insert(name).second) << "repeated " << name;
        EXPECT_EQ(access(name, F_OK), 0);
    }
}

TEST_F(TempFiles, TakenNamesAndPlantedLinksAreSkippedNeverFollowed) {
    // Every name but one is taken, half by links to a file that must stay as it is.
    const std::string target = dir_.Join("target");
    WriteText(target, "keep");
    const std::string path = TempPath();
    // Starts at 1 because zero would ask the call to choose a number itself. That leaves 0xBEEF as
    // the one free number.
    for (UINT n = 1; n <= 0xFFFF; ++n) {
        if (n == 0xBEEF) {
            continue;
        }
        char name[MAX_PATH];
        GetTempFileNameA(path.c_str(), "IMD", n, name);  // formats only
        // Links take the even numbers and plain files the odd ones. Opening a link for writing
        // could create or change something elsewhere, so a link must count as a taken name.
        if (n % 2 == 0) {
            ASSERT_EQ(symlink(target.c_str(), name), 0);
        } else {
            WriteText(name, "");
        }
    }
    char name[MAX_PATH];
    EXPECT_EQ(GetTempFileNameA(path.c_str(), "IMD", 0, name), 0xBEEFu);
    EXPECT_EQ(std::string(name), path + "IMDBEEF.tmp");
    // The call before took 0xBEEF. The name with 0000 is still free but is not used, since a
    // result of zero means failure.
    EXPECT_EQ(GetTempFileNameA(path.c_str(), "IMD", 0, name), 0u);  // now all are taken
    EXPECT_EQ(ReadText(target), "keep");
}

TEST_F(TempFiles, NonZeroUniqueOnlyFormatsTheName) {
    const std::string path = TempPath();
    char name[MAX_PATH];
    // The name takes the low 16 bits, 0x2345, while the whole number is returned; "ABCD" is cut to
    // "ABC".
    EXPECT_EQ(GetTempFileNameA(path.c_str(), "ABCD", 0x12345, name), 0x12345u);
    EXPECT_EQ(std::string(name), path + "ABC2345.tmp");
    EXPECT_NE(access(name, F_OK), 0);
}

TEST_F(TempFiles, FailsWithoutCreatingAnything) {
    // A known text, so that the last check shows that no failing call wrote to the buffer.
    char name[MAX_PATH] = "untouched";
    EXPECT_EQ(GetTempFileNameA(nullptr, "IMD", 0, name), 0u);
    EXPECT_EQ(GetTempFileNameA(dir_.Join("missing/").c_str(), "IMD", 0, name), 0u);
    EXPECT_EQ(GetTempFileNameA(TempPath().c_str(), "IMD", 0, nullptr), 0u);
    // "<path>IMDxxxx.tmp" must fit in MAX_PATH with its zero.
    const std::string longPath = dir_.path() + "/" + std::string(MAX_PATH - dir_.path().size() - 13, 'a');
    // With a 28-character scratch path, longPath has 28 + 1 + 219 = 248. The added slash, "IMD",
    // four digits and ".tmp" make 260, and the zero makes 261, one more than MAX_PATH. The next
    // call shows that the limit also holds when the name is only formatted.
    EXPECT_EQ(GetTempFileNameA(longPath.c_str(), "IMD", 0, name), 0u);
    EXPECT_EQ(GetTempFileNameA(longPath.c_str(), "IMD", 1, name), 0u);
    EXPECT_STREQ(name, "untouched");
}

TEST_F(TempFiles, LongestPathThatFits) {
    // path + "IMD" + 4 + ".tmp" + zero == MAX_PATH
    const std::string longPath = dir_.path() + "/" + std::string(MAX_PATH - dir_.path().size() - 13, 'a');
    // Turns the last letter into the slash, so none is added and the total is one character
    // shorter than in the failing case: 248 + 11 + 1 = 260.
    const std::string fits = longPath.substr(0, longPath.size() - 1) + "/";
    ASSERT_EQ(fits.size() + 11 + 1, MAX_PATH);
    char name[MAX_PATH];
    EXPECT_EQ(GetTempFileNameA(fits.c_str(), "IMD", 7, name), 7u);
    EXPECT_EQ(std::strlen(name), MAX_PATH - 1);
}

TEST_F(TempFiles, DeleteAndMove) {
    const std::string a = dir_.Join("a"), b = dir_.Join("b");
    WriteText(a, "A");
    WriteText(b, "B");
    EXPECT_TRUE(MoveFileA(a.c_str(), b.c_str()));  // replaces b
    EXPECT_EQ(ReadText(b), "A");
    EXPECT_NE(access(a.c_str(), F_OK), 0);
    // The source has already been moved away, so this fails, and it must leave b in place for the
    // delete that follows.
    EXPECT_FALSE(MoveFileA(a.c_str(), b.c_str()));
    EXPECT_TRUE(DeleteFileA(b.c_str()));
    EXPECT_FALSE(DeleteFileA(b.c_str()));
    EXPECT_FALSE(DeleteFileA(nullptr));
    EXPECT_FALSE(MoveFileA(nullptr, b.c_str()));
}

}  // namespace
