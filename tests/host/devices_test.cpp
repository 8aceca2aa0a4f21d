// The IEEE 1284 device ID parser and device discovery.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "emulator/device.h"
#include "host/devices.h"

namespace {

using qm::host::DeviceId;
using qm::host::ParseDeviceId;

// Parses device ID strings and compares six fields of the result, then runs DiscoverDevices over a
// private directory of four empty files. Each IdCase row passes through one parameterized test,
// with the expected value built by Want. The first discovery test hands in its own opener, which
// turns the files into emulated devices; the second leaves opening to the platform.
struct IdCase {
    const char* name;
    std::string text;
    DeviceId want;  // only the named fields are compared
};

class DeviceIdTest : public ::testing::TestWithParam<IdCase> {};

TEST_P(DeviceIdTest, ReadsTheNamedFields) {
    const DeviceId got = ParseDeviceId(GetParam().text);
    const DeviceId& want = GetParam().want;
    EXPECT_EQ(got.manufacturer, want.manufacturer);
    EXPECT_EQ(got.model, want.model);
    EXPECT_EQ(got.serial, want.serial);
    EXPECT_EQ(got.commandSet, want.commandSet);
    EXPECT_EQ(got.description, want.description);
    EXPECT_EQ(got.deviceClass, want.deviceClass);
}

// The last two arguments default to empty, so a row that omits them still asserts that the parser
// found no description and no class.
DeviceId Want(std::string mfg, std::string mdl, std::string sn, std::string cmd, std::string des = "",
              std::string cls = "") {
    DeviceId id;
    id.manufacturer = std::move(mfg);
    id.model = std::move(mdl);
    id.serial = std::move(sn);
    id.commandSet = std::move(cmd);
    id.description = std::move(des);
    id.deviceClass = std::move(cls);
    return id;
}

// NothingAfterAZero needs its explicit length: 6 bytes of the first item, the zero, then 11 bytes
// of the hidden one make 18. Built from the literal alone, the string would end at the zero and
// the case would prove nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, DeviceIdTest,
    ::testing::Values(
        IdCase{"ShortKeys", "MFG:Quelmorn;CMD:PJL,PCL;MDL:QM-1;CLS:PRINTER;DES:Quelmorn QM-1;SN:A1234;",
               Want("Quelmorn", "QM-1", "A1234", "PJL,PCL", "Quelmorn QM-1", "PRINTER")},
        IdCase{"LongKeys", "MANUFACTURER:Acme;COMMAND SET:PJL;MODEL:Scan 9;SERIALNUMBER:77;CLASS:PRINTER;",
               Want("Acme", "Scan 9", "77", "PJL", "", "PRINTER")},
        IdCase{"CaseAndBlanksAndNoFinalSemicolon", " mfg : Acme ; mdl:X 2 ;des: two words ",
               Want("Acme", "X 2", "", "", "two words")},
        IdCase{"ItemsWithoutColonAreSkipped", "garbage;MFG:A;;:novalue;MDL:B", Want("A", "B", "", "")},
        IdCase{"ValuesMayHoldColons", "MFG:A:B;MDL:C", Want("A:B", "C", "", "")},
        IdCase{"TheFirstOfAKeyCounts", "MFG:First;MFG:Second;MANUFACTURER:Third", Want("First", "", "", "")},
        IdCase{"NothingAfterAZero", std::string("MFG:A;\0MDL:Hidden;", 18), Want("A", "", "", "")},
        IdCase{"Empty", "", Want("", "", "", "")}),
    [](const auto& test) { return std::string(test.param.name); });

class DiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running side by side out of each other's directory.
        dir_ = ::testing::TempDir() + "qm_discovery_" + std::to_string(::getpid());
        ::mkdir(dir_.c_str(), 0700);
        for (const char* name : {"lp0", "lp1", "lp2", "other"}) std::ofstream(dir_ + "/" + name) << "";
    }
    void TearDown() override {
        // rmdir removes only an empty directory, so a name added to the list in SetUp must be
        // added here too.
        for (const char* name : {"lp0", "lp1", "lp2", "other"}) std::remove((dir_ + "/" + name).c_str());
        ::rmdir(dir_.c_str());
    }
    std::string dir_;
};

TEST_F(DiscoveryTest, ListsTheMatchingDevicesThatAnswerInPathOrder) {
    // lp0 answers, lp1 opens but gives no ID, lp2 does not open; "other" does
    // not match the pattern.
    std::vector<std::string> tried;
    // Notes the file name before choosing what to do, so tried also lists the files that yield no
    // device. lp1 gets the same ID text as lp0; only the fault keeps it out of the result.
    auto open = [&](const std::string& path) -> std::shared_ptr<qm::platform::Device> {
        tried.push_back(path.substr(path.rfind('/') + 1));
        qm::emulator::DeviceConfig config;
        if (path.ends_with("lp2")) return nullptr;
        if (path.ends_with("lp1")) config.faults.failDeviceId = true;
        config.deviceId = "MFG:Quelmorn;MDL:QM-1;SN:X42;CMD:PJL;";
        return std::make_shared<qm::emulator::EmulatedDevice>(qm::emulator::DocumentStore{}, config);
    };
    const auto found = qm::host::DiscoverDevices(dir_ + "/lp*", open);
    EXPECT_EQ(tried, (std::vector<std::string>{"lp0", "lp1", "lp2"}));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].path, dir_ + "/lp0");
    EXPECT_EQ(found[0].rawId, "MFG:Quelmorn;MDL:QM-1;SN:X42;CMD:PJL;");
    EXPECT_EQ(found[0].id.model, "QM-1");
    EXPECT_EQ(found[0].id.serial, "X42");
}

TEST_F(DiscoveryTest, PlainFilesAndDevicesWithoutIdAreNotScanners) {
    // The platform's own opener: regular files are no character devices, and
    // /dev/null answers no device-ID query.
    EXPECT_TRUE(qm::host::DiscoverDevices(dir_ + "/lp*").empty());
    // The bracket matches just the letter l, so this pattern can find nothing but /dev/null.
    EXPECT_TRUE(qm::host::DiscoverDevices("/dev/nul[l]").empty());
    // A pattern without matches gives an empty list, not an error.
    EXPECT_TRUE(qm::host::DiscoverDevices(dir_ + "/nothing*").empty());
}

}  // namespace
