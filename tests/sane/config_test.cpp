// quelmorn.conf as the backend reads it, and where it is looked for.
#include <gtest/gtest.h>

#include <sstream>

#include "config.h"
#include "debug.h"

namespace {

using qm::sane::Config;
using qm::sane::ParseConfig;

// The text is wrapped in a string stream so that ParseConfig reads it as it would an open file. A
// test that leaves problems null looks only at the returned Config; one that passes a vector also
// gets the message for each rejected line.
Config Parse(const std::string& text, std::vector<std::string>* problems = nullptr) {
    std::istringstream in(text);
    return ParseConfig(in, problems);
}

TEST(SaneConfigTest, ReadsDevicesAndTheEmulatedLine) {
    std::vector<std::string> problems;
    // The adjacent literals join into one six-line text. A comment line, a comment after a value
    // and a blank line are among them, and none may count as a problem.
    const Config config = Parse(
        "# devices\n"
        "device /dev/usb/lp3   # the office scanner\n"
        "printer Office_Laser\n"
        "trace /var/tmp/qm-trace\n"
        "\n"
        "emulated coding=mh resolution=2 faults=jam=2,packet=512 time-scale=50 /tmp/a.pbm /tmp/b.tiff\n",
        &problems);
    EXPECT_TRUE(problems.empty());
    EXPECT_EQ(config.devices, std::vector<std::string>{"/dev/usb/lp3"});
    EXPECT_EQ(config.printer, "Office_Laser");
    EXPECT_EQ(config.traceDirectory, "/var/tmp/qm-trace");
    EXPECT_EQ(Parse("device /dev/usb/lp0\n").traceDirectory, "");  // no tracing unasked
    ASSERT_TRUE(config.emulated.has_value());
    // The coding is given as a word and kept as a number: mh becomes 1.
    EXPECT_EQ(config.emulated->coding, 1);
    EXPECT_EQ(config.emulated->resolution, 2);
    // The value holds '=' signs of its own, so only the first one in the word may split key from
    // value: faults=jam=2,packet=512 keeps jam=2,packet=512 whole.
    EXPECT_EQ(config.emulated->faults, "jam=2,packet=512");
    EXPECT_EQ(config.emulated->timeScale, 50u);
    EXPECT_EQ(config.emulated->pages, (std::vector<std::string>{"/tmp/a.pbm", "/tmp/b.tiff"}));
}

TEST(SaneConfigTest, WithoutAnEmulatedLineNoEmulatorIsOffered) {
    EXPECT_FALSE(Parse("device /dev/usb/lp0\n#emulated\n").emulated.has_value());
    // The keyword alone is enough to offer the emulator; every setting and page may be left out.
    const Config bare = Parse("emulated\n");
    ASSERT_TRUE(bare.emulated.has_value());
    EXPECT_TRUE(bare.emulated->pages.empty());  // the sample document
}

struct BadLine {
    const char* line;
    const char* problem;  // part of the message
};

class SaneConfigBadLineTest : public ::testing::TestWithParam<BadLine> {};

TEST_P(SaneConfigBadLineTest, IsSkippedWithItsLineNumber) {
    std::vector<std::string> problems;
    // A good device line stands before the bad one. That makes the bad line number 2, and shows
    // that an error does not throw away what was read earlier.
    const Config config = Parse(std::string("device /dev/usb/lp1\n") + GetParam().line + "\n", &problems);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("line 2"), std::string::npos) << problems[0];
    EXPECT_NE(problems[0].find(GetParam().problem), std::string::npos) << problems[0];
    EXPECT_EQ(config.devices, std::vector<std::string>{"/dev/usb/lp1"});
    // For the rows that start with emulated, one bad word drops the whole line: no half-configured
    // emulator is left over.
    EXPECT_FALSE(config.emulated.has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Table, SaneConfigBadLineTest,
    ::testing::Values(BadLine{"device", "absolute path"}, BadLine{"device lp0", "absolute path"},
                      BadLine{"device /dev/a /dev/b", "one path"}, BadLine{"scanner /dev/a", "unknown keyword"},
                      BadLine{"printer", "queue name"}, BadLine{"trace tmp/t", "absolute path"},
                      BadLine{"trace /a /b", "one path"}, BadLine{"printer a b", "one queue name"},
                      BadLine{"emulated coding=jbig", "coding=jbig"}, BadLine{"emulated resolution=4", "resolution=4"},
                      BadLine{"emulated time-scale=0", "time-scale=0"}, BadLine{"emulated faults=", "faults="}));

TEST(SaneConfigTest, LooksInTheDirectoriesSaneConfigDirNames) {
    using qm::sane::ConfigDirectories;
    EXPECT_EQ(ConfigDirectories(nullptr, "/etc/sane.d"), std::vector<std::string>{"/etc/sane.d"});
    // A variable that is set but empty counts as unset.
    EXPECT_EQ(ConfigDirectories("", "/etc/sane.d"), std::vector<std::string>{"/etc/sane.d"});
    EXPECT_EQ(ConfigDirectories("/a:/b", "/etc/sane.d"), (std::vector<std::string>{"/a", "/b"}));
    // A list replaces the default directory, as with /a:/b above, unless it ends in a colon, which
    // appends the default after the named ones.
    EXPECT_EQ(ConfigDirectories("/a:", "/etc/sane.d"), (std::vector<std::string>{"/a", "/etc/sane.d"}));
}

}  // namespace

namespace {

struct IdCase {
    const char* manufacturer;
    const char* commandSet;
    bool ours;
};

class SaneFamilyIdTest : public ::testing::TestWithParam<IdCase> {};

TEST_P(SaneFamilyIdTest, ListsOnlyThisFamilysDevices) {
    EXPECT_EQ(qm::sane::OfThisFamily(GetParam().manufacturer, GetParam().commandSet), GetParam().ours)
        << GetParam().manufacturer << " / " << GetParam().commandSet;
}

// Case and surrounding blanks are ignored, but names are compared whole: PJL may stand anywhere in
// the comma-separated command set, while PJLX and Quelmorn Inc do not match.
INSTANTIATE_TEST_SUITE_P(
    Table, SaneFamilyIdTest,
    ::testing::Values(IdCase{"Quelmorn", "PJL", true}, IdCase{"QUELMORN", "pcl, pjl ,ps", true},
                      IdCase{" Quelmorn ", "PCL,PJL", true}, IdCase{"Quelmorn", "PCL", false},
                      IdCase{"Quelmorn", "", false}, IdCase{"OtherMaker", "PJL", false},
                      IdCase{"Quelmorn Inc", "PJL", false}, IdCase{"", "PJL", false},
                      IdCase{"Quelmorn", "PJLX", false}));

}  // namespace
