/*
 * Exercises how the platform layer opens files, how it maps "c:\" names into a trace directory,
 * and which directories it accepts for that. The trace directory is process-wide state, so the
 * fixtures reset it in TearDown and no test inherits another's choice. A refused directory shows
 * as an empty TraceDirectory(), and opening a "c:\" name then fails as well. Results are mostly
 * checked with plain POSIX calls and ReadText on scratch directories, so the layer is not judged
 * by its own answers alone. Parameter tables feed open modes, path pairs and ways of preparing a
 * directory into shared test bodies.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "quelmorn/platform.h"
#include "scratch_dir.h"

namespace {

using qm::platform::File;
using qm::platform::FileExists;
using qm::platform::MapPath;
using qm::platform::OpenMode;
using qm::platform::OpenStream;
using qm::platform::SetTraceDirectory;
using qm::platform::TraceDirectory;
using qm::platform::test::ReadText;
using qm::platform::test::ScratchDir;
using qm::platform::test::WriteText;

// The name becomes the last part of the gtest test name, so it must be unique in the table and
// free of spaces and punctuation.
struct ModeCase {
    const char* name;
    OpenMode mode;
};

// gtest finds this by argument-dependent lookup. Without it a failure would print the raw bytes of
// the struct, pointer value included.
void PrintTo(const ModeCase& c, std::ostream* os) {
    *os << c.name;
}

const ModeCase kModes[] = {
    {"Read", OpenMode::Read},
    {"WriteTruncate", OpenMode::WriteTruncate},
    {"ReadWriteTruncate", OpenMode::ReadWriteTruncate},
    {"Append", OpenMode::Append},
};

class OpenStreamModes : public ::testing::TestWithParam<ModeCase> {
protected:
    // gtest builds a new fixture object for each test and parameter, so every mode can plant its
    // link under the same name.
    ScratchDir dir_;
};

TEST_P(OpenStreamModes, PlantedLinkIsNotFollowed) {
    const std::string target = dir_.Join("target");
    const std::string link = dir_.Join("link");
    WriteText(target, "keep");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // Read must refuse the link too, not only the writing modes. The content check that follows
    // shows that a truncating mode gave up before it emptied the target.
    EXPECT_EQ(OpenStream(link.c_str(), GetParam().mode), nullptr);
    EXPECT_EQ(ReadText(target), "keep");
    // The same refusal has to hold through the File class, not only through OpenStream.
    File file;
    EXPECT_FALSE(file.Open(link.c_str(), GetParam().mode));
    EXPECT_EQ(ReadText(target), "keep");
}

TEST_P(OpenStreamModes, DanglingLinkIsNotFollowedToCreateItsTarget) {
    const std::string target = dir_.Join("made-through-link");
    const std::string link = dir_.Join("link");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // A plain creating open follows a dangling link and makes the file it points to. Read would
    // fail here anyway because the target is missing, so the three writing modes are the ones this
    // test tells apart.
    EXPECT_EQ(OpenStream(link.c_str(), GetParam().mode), nullptr);
    EXPECT_NE(access(target.c_str(), F_OK), 0);
}

// Gives names such as Files/OpenStreamModes.PlantedLinkIsNotFollowed/Append, so one mode can be
// picked with a filter.
INSTANTIATE_TEST_SUITE_P(Files, OpenStreamModes, ::testing::ValuesIn(kModes),
                         [](const auto& tp) { return std::string(tp.param.name); });

class Files : public ::testing::Test {
protected:
    // trace_ is a member, so it is already built when SetUp runs, and TearDown drops the setting
    // before trace_ is destroyed.
    void SetUp() override { SetTraceDirectory(trace_.path()); }
    void TearDown() override { SetTraceDirectory(""); }

    ScratchDir dir_;
    ScratchDir trace_;
};

// The steps share one file and depend on their order: its content goes from "first" to
// "first+more" to "new".
TEST_F(Files, ModesCreateTruncateAndAppendOwnerOnly) {
    const std::string path = dir_.Join("f");
    EXPECT_EQ(OpenStream(path.c_str(), OpenMode::Read), nullptr);  // must exist

    std::FILE* f = OpenStream(path.c_str(), OpenMode::WriteTruncate);
    ASSERT_NE(f, nullptr);
    std::fputs("first", f);
    std::fclose(f);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type bits. A umask can only take bits away, so a file requested as
    // 0666 under umask 022 would show 0644 here and fail.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    f = OpenStream(path.c_str(), OpenMode::Append);
    ASSERT_NE(f, nullptr);
    std::fputs("+more", f);
    std::fclose(f);
    EXPECT_EQ(ReadText(path), "first+more");

    f = OpenStream(path.c_str(), OpenMode::ReadWriteTruncate);
    ASSERT_NE(f, nullptr);
    std::fputs("new", f);
    // C requires a repositioning call between writing and reading on an update stream. This one
    // also returns to the start, where "new" was written.
    std::rewind(f);
    // Zero-filled, so three bytes read leave a terminated string. Had the old ten bytes survived,
    // fread would return 8 and the buffer would start with "newst".
    char back[8] = {};
    EXPECT_EQ(std::fread(back, 1, sizeof back, f), 3u);
    EXPECT_STREQ(back, "new");
    std::fclose(f);

    f = OpenStream(path.c_str(), OpenMode::Read);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::fputs("x", f), EOF);  // read only
    std::fclose(f);
    EXPECT_EQ(ReadText(path), "new");
}

// Both emptying modes cut a file that holds bytes, and open an empty one
// (as GetTempFileNameA leaves it) as it is.
TEST_F(Files, TruncatingModesEmptyAFileThatHoldsBytes) {
    for (const OpenMode mode : {OpenMode::WriteTruncate, OpenMode::ReadWriteTruncate}) {
        const std::string path = dir_.Join("page");
        WriteText(path, "a long old content");
        std::FILE* f = OpenStream(path.c_str(), mode);
        ASSERT_NE(f, nullptr);
        struct stat st {};
        // Asks the open descriptor before anything is written, so the zero size comes from the
        // open itself. Without the cut, writing "new" would leave "newong old content".
        ASSERT_EQ(fstat(fileno(f), &st), 0);
        EXPECT_EQ(st.st_size, 0);
        std::fputs("new", f);
        std::fclose(f);
        EXPECT_EQ(ReadText(path), "new");

        WriteText(path, "");
        f = OpenStream(path.c_str(), mode);
        ASSERT_NE(f, nullptr);
        std::fputs("made", f);
        std::fclose(f);
        EXPECT_EQ(ReadText(path), "made");
    }
}

TEST_F(Files, ExistingFileKeepsItsPermissions) {
    const std::string path = dir_.Join("shared");
    WriteText(path, "x");
    // Set explicitly because the umask may have shaped the mode at creation. The 0600 seen for new
    // files applies only when the open creates the file.
    chmod(path.c_str(), 0644);
    std::FILE* f = OpenStream(path.c_str(), OpenMode::WriteTruncate);
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    struct stat st {};
    stat(path.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// Each function reports a null path with its own failure value: a null stream, false, or an empty
// string.
TEST_F(Files, NullPathFails) {
    EXPECT_EQ(OpenStream(nullptr, OpenMode::WriteTruncate), nullptr);
    EXPECT_FALSE(FileExists(nullptr));
    EXPECT_EQ(MapPath(nullptr), "");
}

struct MapCase {
    const char* path;
    const char* expected;  // "@" stands for the trace directory; "" means refused
};

// The quotes keep an empty path visible in the output.
void PrintTo(const MapCase& c, std::ostream* os) {
    *os << '"' << c.path << '"';
}

// Takes the trace directory set-up from Files. WithParamInterface adds the parameter without
// bringing in a second ::testing::Test base.
class MapPathCases : public Files, public ::testing::WithParamInterface<MapCase> {};

TEST_P(MapPathCases, Maps) {
    std::string expected = GetParam().expected;
    // The scratch path is known only at run time, so the table uses a marker. With a trace
    // directory of /tmp/t, "@/Data.tmp" becomes "/tmp/t/Data.tmp".
    if (!expected.empty() && expected[0] == '@') {
        expected = trace_.path() + expected.substr(1);
    }
    EXPECT_EQ(MapPath(GetParam().path), expected) << GetParam().path;
}

// Only a "c:\" prefix, in either case, is mapped; "c:/x", "c:" and "d:\x" come back unchanged. A
// ".." is refused only as a whole path component, so "a..b" passes, and a forward slash counts as
// a separator too. Such paths are refused rather than resolved: "c:\a/../b" fails although it
// would end inside the directory. No name generator is given because paths do not make valid test
// names, so the cases are numbered.
INSTANTIATE_TEST_SUITE_P(
    Files, MapPathCases,
    ::testing::Values(MapCase{"c:\\Data.tmp", "@/Data.tmp"}, MapCase{"C:\\twsrc1.log", "@/twsrc1.log"},
                      MapCase{"c:\\DataSped.txt", "@/DataSped.txt"},
                      MapCase{"c:\\logs\\day\\x.txt", "@/logs/day/x.txt"},
                      MapCase{"c:\\a..b", "@/a..b"}, MapCase{"c:\\..", ""},
                      MapCase{"c:\\..\\etc\\passwd", ""}, MapCase{"c:\\a\\..\\..\\b", ""},
                      MapCase{"c:\\a/../b", ""}, MapCase{"c:\\", ""}, MapCase{"c:\\\\root", ""},
                      MapCase{"/tmp/IMD1234.tmp", "/tmp/IMD1234.tmp"},
                      MapCase{"relative.txt", "relative.txt"}, MapCase{"d:\\x", "d:\\x"},
                      MapCase{"c:/x", "c:/x"}, MapCase{"c:", "c:"}, MapCase{"", ""}));

TEST_F(Files, TraceFileIsMadeInTheTraceDirectory) {
    File file;
    // FileExists maps the name just as Open does, so the same "c:\" name is false here and true
    // once the file has been written.
    EXPECT_FALSE(FileExists("c:\\twsrc1.log"));
    ASSERT_TRUE(file.Open("c:\\twsrc1.log", OpenMode::Append));
    EXPECT_TRUE(file.IsOpen());
    // Path() gives back the name the caller passed, not the mapped one.
    EXPECT_EQ(file.Path(), "c:\\twsrc1.log");
    EXPECT_TRUE(file.Write("UseTime = 200\r\n", 15));
    // The length is asked while the file is still open, so it must already count the 15 bytes just
    // written. The carriage return is kept as it is.
    EXPECT_EQ(file.Length(), 15);
    file.Close();
    EXPECT_FALSE(file.IsOpen());
    EXPECT_TRUE(FileExists("c:\\twsrc1.log"));
    EXPECT_EQ(ReadText(trace_.Join("twsrc1.log")), "UseTime = 200\r\n");
}

TEST_F(Files, FileReadWriteAndClosedBehaviour) {
    const std::string path = dir_.Join("page");
    File file;
    // A File that was never opened answers each call with a failure value: false, -1 or 0 bytes.
    EXPECT_FALSE(file.Write("x", 1));
    EXPECT_EQ(file.Length(), -1);
    EXPECT_FALSE(file.Flush());
    char buffer[16] = {};
    EXPECT_EQ(file.Read(buffer, sizeof buffer), 0u);

    ASSERT_TRUE(file.Open(path.c_str(), OpenMode::WriteTruncate));
    EXPECT_TRUE(file.Write("abcdef", 6));
    // A null pointer is accepted when the size is zero, and the length stays at 6.
    EXPECT_TRUE(file.Write(nullptr, 0));
    EXPECT_TRUE(file.Flush());
    EXPECT_EQ(file.Length(), 6);
    // Opening again closes the first stream.
    ASSERT_TRUE(file.Open(path.c_str(), OpenMode::Read));
    EXPECT_EQ(file.Read(buffer, sizeof buffer), 6u);
    EXPECT_EQ(std::string(buffer), "abcdef");
    EXPECT_FALSE(file.Write("x", 1));
    // A failed Open still gives up the earlier stream, so the object ends closed and not on the
    // old file.
    EXPECT_FALSE(file.Open(dir_.Join("missing").c_str(), OpenMode::Read));
    EXPECT_FALSE(file.IsOpen());
}

// Unlike Files, this fixture sets no trace directory beforehand, because its tests are about how
// one is chosen and accepted.
class TraceDirectories : public ::testing::Test {
protected:
    // Runs even when an ASSERT ended the test early, so neither the override nor the variable
    // leaks into later tests.
    void TearDown() override {
        SetTraceDirectory("");
        unsetenv("QUELMORN_TRACE_DIR");
    }
    ScratchDir dir_;
};

TEST_F(TraceDirectories, MissingDirectoryIsCreatedOwnerOnly) {
    const std::string trace = dir_.Join("trace");
    // The trailing slash must be dropped, or the comparison with the plain name would fail.
    SetTraceDirectory(trace + "/");
    EXPECT_EQ(TraceDirectory(), trace);
    struct stat st {};
    // lstat does not follow links, so a link to a directory would fail the S_ISDIR check.
    ASSERT_EQ(lstat(trace.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(TraceDirectories, EnvironmentNamesTheDirectoryUnlessOverridden) {
    const std::string fromEnv = dir_.Join("env");
    const std::string fromOverride = dir_.Join("override");
    setenv("QUELMORN_TRACE_DIR", fromEnv.c_str(), 1);
    EXPECT_EQ(TraceDirectory(), fromEnv);
    // The override comes after the environment has already supplied an answer, so that answer must
    // not stick.
    SetTraceDirectory(fromOverride);
    EXPECT_EQ(TraceDirectory(), fromOverride);
}

TEST_F(TraceDirectories, TracingIsOffUnlessAskedForThenInTheRuntimeDirectory) {
    // The trace files hold the scanned pages: nothing is traced unasked.
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    // Copied because setenv may invalidate the pointer that getenv returned. Afterwards the
    // pointer is used only to tell whether the variable was set.
    const std::string saved = runtime != nullptr ? runtime : "";
    setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
    unsetenv("QUELMORN_DEBUG");
    EXPECT_EQ(TraceDirectory(), "");
    File file;
    EXPECT_FALSE(file.Open("c:\\Data.tmp", OpenMode::WriteTruncate));
    // With tracing off, even the attempt to open a trace file must not create the directory.
    EXPECT_NE(access(dir_.Join("quelmorn").c_str(), F_OK), 0);
    setenv("QUELMORN_DEBUG", "1", 1);
    // The earlier "off" answer must not be remembered: turning the variable on takes effect at the
    // next call.
    EXPECT_EQ(TraceDirectory(), dir_.Join("quelmorn"));
    unsetenv("QUELMORN_DEBUG");
    // TearDown does not restore this variable. The checks above are all EXPECT, so this point is
    // reached even after one fails.
    if (runtime != nullptr) {
        setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    } else {
        unsetenv("XDG_RUNTIME_DIR");
    }
}

// ASSERT_EQ and GTEST_SKIP return only from this function, so the calling test has to check
// IsSkipped() itself. Giving a directory to another owner needs root.
void MakeOtherOwned(const std::string& path) {
    if (geteuid() == 0) {
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    } else {
        GTEST_SKIP() << "needs root to make a directory someone else's";
    }
}

TEST_F(TraceDirectories, OnlyTheLastLevelIsCreated) {
    // Two levels are missing here. The request is refused, and the first level must not be left
    // behind either.
    SetTraceDirectory(dir_.Join("missing/trace"));
    EXPECT_EQ(TraceDirectory(), "");
    EXPECT_NE(access(dir_.Join("missing").c_str(), F_OK), 0);
}

TEST_F(TraceDirectories, ALinkInAParentIsNotFollowed) {
    const std::string real = dir_.Join("real");
    ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
    // The real directory has an acceptable owner and mode, so the link in the middle of the path
    // is the only reason for refusal.
    ASSERT_EQ(mkdir((real + "/trace").c_str(), 0700), 0);
    ASSERT_EQ(symlink(real.c_str(), dir_.Join("parent").c_str()), 0);
    SetTraceDirectory(dir_.Join("parent/trace"));
    EXPECT_EQ(TraceDirectory(), "");
    File file;
    EXPECT_FALSE(file.Open("c:\\Data.tmp", OpenMode::WriteTruncate));
    EXPECT_NE(access((real + "/trace/Data.tmp").c_str(), F_OK), 0);
}

TEST_F(TraceDirectories, FilesGoToTheDirectoryThatWasCheckedEvenIfItIsSwappedForALink) {
    const std::string trace = dir_.Join("trace");
    SetTraceDirectory(trace);
    // The directory has been accepted by the time this call returns its name, so the swap must
    // come after it.
    ASSERT_EQ(TraceDirectory(), trace);
    // Swapped for a link to a place of the attacker's choice after the check.
    const std::string moved = dir_.Join("moved");
    const std::string elsewhere = dir_.Join("elsewhere");
    ASSERT_EQ(rename(trace.c_str(), moved.c_str()), 0);
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), trace.c_str()), 0);
    File file;
    ASSERT_TRUE(file.Open("c:\\Data.tmp", OpenMode::WriteTruncate));
    EXPECT_TRUE(file.Close());
    // The file follows the accepted directory to its new name. A fresh lookup of the trace path
    // would have put it in "elsewhere".
    EXPECT_EQ(access((moved + "/Data.tmp").c_str(), F_OK), 0);
    EXPECT_NE(access((elsewhere + "/Data.tmp").c_str(), F_OK), 0);
}

TEST_F(TraceDirectories, TraceFilesStopAtTheirLimitWithOneLastLine) {
    const std::string trace = dir_.Join("trace");
    SetTraceDirectory(trace);
    const std::string chunk(1 << 20, 'x');
    File file;
    ASSERT_TRUE(file.Open("c:\\Data.tmp", OpenMode::WriteTruncate));
    // Twenty chunks of 1 MiB run past the limit, yet each write still reports success, so a full
    // trace never looks like an error to the caller.
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(file.Write(chunk.data(), chunk.size()));
    EXPECT_TRUE(file.Close());
    const std::string text = ReadText(trace + "/Data.tmp");
    // Sixteen whole chunks, then the last line.
    EXPECT_EQ(text.find("\n[trace file limit"), static_cast<std::size_t>(File::kTraceFileLimit));
    EXPECT_EQ(text.substr(static_cast<std::size_t>(File::kTraceFileLimit)),
              "\n[trace file limit of 16 MiB reached: nothing more is written]\n");
    // An appending writer (the job log) adds nothing to a full file.
    ASSERT_TRUE(file.Open("c:\\Data.tmp", OpenMode::Append));
    // The limit has to count what is already on disk, not start at zero for each Open. The
    // unchanged size also shows that the notice is not written twice.
    EXPECT_TRUE(file.Write("more\n", 5));
    EXPECT_TRUE(file.Close());
    EXPECT_EQ(ReadText(trace + "/Data.tmp").size(), text.size());
    // Files that are not trace files have no such limit.
    ASSERT_TRUE(file.Open(dir_.Join("plain").c_str(), OpenMode::WriteTruncate));
    // Seventeen chunks are one more than a trace file would take.
    for (int i = 0; i < 17; ++i) EXPECT_TRUE(file.Write(chunk.data(), chunk.size()));
    EXPECT_TRUE(file.Close());
    EXPECT_EQ(ReadText(dir_.Join("plain")).size(), 17u << 20);
}

TEST_F(TraceDirectories, ASecondLiveProcessTracesIntoAFolderOfItsOwn) {
    const std::string trace = dir_.Join("trace");
    // The pipe makes this process wait until the child holds the directory; otherwise either of
    // them could get there first.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t first = fork();
    ASSERT_GE(first, 0);
    if (first == 0) {
        // The first process: takes the directory and stays alive.
        SetTraceDirectory(trace);
        // A gtest failure in the child would not reach the parent's results, so the child sends
        // its verdict as one character.
        const char answer = TraceDirectory() == trace ? 'y' : 'n';
        if (write(ready[1], &answer, 1) != 1) _exit(1);
        // Keeps the child, and with it its claim on the directory, alive until the parent kills
        // it. _exit keeps the child from running the test program's exit handlers.
        pause();
        _exit(0);
    }
    char answer = 0;
    ASSERT_EQ(read(ready[0], &answer, 1), 1);
    EXPECT_EQ(answer, 'y');
    SetTraceDirectory(trace);
    // The private folder is named after the process ID: process 4321 would use trace/4321.
    const std::string own = trace + "/" + std::to_string(getpid());
    EXPECT_EQ(TraceDirectory(), own);
    File file;
    ASSERT_TRUE(file.Open("c:\\Data.tmp", OpenMode::WriteTruncate));
    EXPECT_TRUE(file.Close());
    EXPECT_EQ(access((own + "/Data.tmp").c_str(), F_OK), 0);
    EXPECT_NE(access((trace + "/Data.tmp").c_str(), F_OK), 0);
    // SIGKILL gives the child no chance to tidy up, so its claim must end with the process itself.
    // waitpid makes sure it is gone before the directory is asked for again.
    kill(first, SIGKILL);
    waitpid(first, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    // Once the first process is gone, the directory is this one's; its own
    // folder went when it stopped tracing there.
    SetTraceDirectory(dir_.Join("other"));
    // The folder held Data.tmp, so leaving it must remove that file as well.
    EXPECT_NE(access(own.c_str(), F_OK), 0);
    SetTraceDirectory(trace);
    EXPECT_EQ(TraceDirectory(), trace);
}

TEST_F(TraceDirectories, FoldersOfProcessesThatAreGoneAreSwept) {
    const std::string trace = dir_.Join("trace");
    ASSERT_EQ(mkdir(trace.c_str(), 0700), 0);
    // A process that was killed while it traced into a folder of its own.
    const pid_t gone = fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) _exit(0);
    // Once reaped, the child's ID belongs to no running process, which makes a folder of that name
    // a leftover.
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    const std::string deadFolder = trace + "/" + std::to_string(gone);
    ASSERT_EQ(mkdir(deadFolder.c_str(), 0700), 0);
    WriteText(deadFolder + "/Data.tmp", "scanned page bytes");
    // A live process's folder, and one holding a file that is not ours, stay.
    const std::string liveFolder = trace + "/1";
    ASSERT_EQ(mkdir(liveFolder.c_str(), 0700), 0);
    SetTraceDirectory(trace);
    EXPECT_EQ(TraceDirectory(), trace);
    EXPECT_NE(access(deadFolder.c_str(), F_OK), 0);
    EXPECT_EQ(access(liveFolder.c_str(), F_OK), 0);
}

struct UnsafeCase {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture; the scratch path comes
    // in as an argument.
    void (*plant)(const std::string& path, const std::string& scratch);
};

void PrintTo(const UnsafeCase& c, std::ostream* os) {
    *os << c.name;
}

class UnsafeTraceDirectory : public TraceDirectories,
                             public ::testing::WithParamInterface<UnsafeCase> {};

TEST_P(UnsafeTraceDirectory, IsRefusedAndTraceFilesFailToOpen) {
    const std::string trace = dir_.Join("trace");
    GetParam().plant(trace, dir_.path());
    // Without this, a run without root would go on with a 0700 directory of its own, which is
    // acceptable, and the checks below would fail.
    if (IsSkipped()) {
        return;
    }
    SetTraceDirectory(trace);
    EXPECT_EQ(TraceDirectory(), "");
    EXPECT_EQ(MapPath("c:\\Data.tmp"), "");
    File file;
    EXPECT_FALSE(file.Open("c:\\Data.tmp", OpenMode::WriteTruncate));
    // Matters for the link case, where a followed link would put the file in "real". The other
    // cases never create that directory.
    EXPECT_NE(access(dir_.Join("real/Data.tmp").c_str(), F_OK), 0);
}

INSTANTIATE_TEST_SUITE_P(
    TraceDirectories, UnsafeTraceDirectory,
    ::testing::Values(
        UnsafeCase{"link_to_directory",
                   [](const std::string& path, const std::string& scratch) {
                       const std::string real = scratch + "/real";
                       // Owner and mode are fine here, so the link alone must cause the refusal.
                       ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
                       ASSERT_EQ(symlink(real.c_str(), path.c_str()), 0);
                   }},
        UnsafeCase{"regular_file",
                   [](const std::string& path, const std::string&) { WriteText(path, ""); }},
        UnsafeCase{"world_writable",
                   [](const std::string& path, const std::string&) {
                       ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
                       // The umask trims the mode given to mkdir but not the one given to chmod.
                       // The sticky bit, as on /tmp, does not make a world-writable directory
                       // acceptable.
                       ASSERT_EQ(chmod(path.c_str(), 01777), 0);
                   }},
        UnsafeCase{"group_writable",
                   [](const std::string& path, const std::string&) {
                       ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
                       // Write permission for the group alone is enough for refusal, even with no
                       // access for others.
                       ASSERT_EQ(chmod(path.c_str(), 0770), 0);
                   }},
        UnsafeCase{"someone_elses",
                   [](const std::string& path, const std::string&) {
                       // The mode is acceptable, which leaves the owner as the only reason for
                       // refusal.
                       ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
                       MakeOtherOwned(path);
                   }}),
    [](const auto& tp) { return std::string(tp.param.name); });

}  // namespace
