// Whole transfers from the emulated scanner in-process, whatever the sizes of
// the device's reads and with idle fill (reads of equal bytes) between and
// inside records: every page arrives bit-exact and no packet is reported lost.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "emulator/device.h"
#include "quelmorn/quelmorn.h"
#include "support/connection_fixture.h"
#include "support/test_support.h"

namespace qm {
namespace {

using emulator::Bitmap;
using emulator::Coding;

// Mostly white, so that coded pages hold long runs of equal bytes (T.6 codes
// each white line under a white line as a single 1 bit), with marks at the
// top, in the middle and at the bottom.
Bitmap SparsePage(int height, int seed) {
    Bitmap page(64, height);
    page.FillRect(0, 0, 64, 2);
    page.FillRect(3 + seed, height / 2, 5, 3);
    page.Set(60 - seed, height * 2 / 3);
    page.FillRect(0, height - 4, 40 + seed, 4);
    return page;
}

struct ReadCase {
    std::size_t readSize;
    bool idleFill;
};

class ShortReadsTest : public test::ConnectionFixture, public ::testing::WithParamInterface<ReadCase> {
protected:
    void TearDown() override {
        ConnectionFixture::TearDown();
        emulator::UninstallDevice();
        EXPECT_TRUE(sandbox_.TempFiles("IMD").empty());
    }
    // Box 2: file 1 of two tall sparse pages (for T.6, whose white lines take
    // one bit each), file 2 of two short ones (for T.4, whose lines take many
    // bits, so that reads of one byte stay quick); packets of 100 coded bytes.
    std::shared_ptr<emulator::EmulatedDevice> MakeDevice(const ReadCase& c) {
        emulator::DocumentStore store;
        store.AddBox(2, "READS");
        for (const auto* file : {&tall_, &short_}) {
            std::vector<emulator::Page> pages;
            for (const Bitmap& page : *file) pages.push_back({page, 0});
            store.AddFile(2, pages);
        }
        emulator::DeviceConfig config;
        config.packetPayload = 100;
        config.faults.maxReadSize = c.readSize;
        config.faults.idleFill = c.idleFill;
        return std::make_shared<emulator::EmulatedDevice>(std::move(store), config);
    }
    // One FILESTART in the coding; every page checked against the original.
    void ScanFile(Coding coding, const std::string& label) {
        const bool tall = coding == Coding::MMR;
        CommandResult info{};
        ASSERT_EQ(SendCommand(QM_CMD_FILESTART, tall ? 1 : 2, 2, static_cast<int>(coding), 0, 0, &info), 0)
            << label;
        for (const Bitmap& page : tall ? tall_ : short_) {
            const std::optional<std::string> path = TakePage(30000);
            ASSERT_TRUE(path.has_value()) << label;
            ASSERT_FALSE(path->empty()) << label << ": a null handle for the page";
            const std::string bmp = test::FileBytes(*path);
            DeleteFileA(path->c_str());
            LetNextCome();
            ASSERT_TRUE(test::BmpHolds(bmp, page)) << label;
        }
        // The transfer is over when the device says so; only then does it
        // take the next one.
        for (std::uint16_t status = 0; status != 2;) {
            MSG m{};
            ASSERT_TRUE(main_.WaitFor(QM_MSG_SCAN_STATUS, &m, 30000)) << label;
            const std::string block = test::TakeBlock(m.lParam);
            ASSERT_EQ(block.size(), 4u);
            std::memcpy(&status, block.data(), 2);
        }
        for (const MSG& m : progress_.Drain()) {
            EXPECT_NE(m.message, static_cast<UINT>(QM_MSG_PACKET_LOST)) << label << ": packet " << m.lParam;
            EXPECT_NE(m.message, static_cast<UINT>(QM_MSG_TIMEOUT)) << label;
        }
    }

    const std::vector<Bitmap> tall_{SparsePage(640, 1), SparsePage(640, 7)};
    const std::vector<Bitmap> short_{SparsePage(40, 2), SparsePage(40, 5)};
};

TEST_P(ShortReadsTest, EveryPageArrivesBitExactInAllThreeCodings) {
    const ReadCase& c = GetParam();
    auto device = MakeDevice(c);
    emulator::InstallDevice(device);
    ASSERT_EQ(OpenWithProgress(), 0);
    for (Coding coding : {Coding::MMR, Coding::MH, Coding::MR}) {
        ScanFile(coding, std::string(emulator::CodingName(coding)) + ", reads of " +
                             std::to_string(c.readSize) + (c.idleFill ? " with idle fill" : ""));
    }
    if (c.idleFill) {
        EXPECT_GT(device->GetCounters().fillReads, 0u);
    }
}

std::vector<ReadCase> Cases() {
    std::vector<ReadCase> cases;
    for (std::size_t size : {1, 2, 3, 7, 63, 64, 65, 127, 128, 129, 255, 256, 257, 1000, 4095, 4096, 4097, 4999, 5000}) {
        cases.push_back({size, false});
    }
    for (std::size_t size : {5, 64, 300, 5000}) cases.push_back({size, true});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Reads, ShortReadsTest, ::testing::ValuesIn(Cases()), [](const auto& p) {
    return "Size" + std::to_string(p.param.readSize) + (p.param.idleFill ? "WithIdleFill" : "");
});

class FloodTest : public test::ConnectionFixture {
protected:
    void TearDown() override {
        ConnectionFixture::TearDown();
        emulator::UninstallDevice();
    }
    // The scan status and notice messages on the main window now (their
    // blocks freed).
    int Reports() {
        int n = 0;
        for (const MSG& m : main_.Drain()) {
            if (m.message == QM_MSG_SCAN_STATUS) GlobalFree(reinterpret_cast<HGLOBAL>(m.lParam));
            n += m.message == QM_MSG_SCAN_STATUS || m.message == QM_MSG_NOTICE;
        }
        return n;
    }
};

TEST_F(FloodTest, AnIdleConnectionKeepsABoundedShareOfAFlood) {
    // Open, no command: the device keeps reporting, and nobody reads the
    // window (a SANE handle between sane_open and sane_start).
    emulator::DeviceConfig config;
    config.faults.flood = true;
    auto device = std::make_shared<emulator::EmulatedDevice>(emulator::DocumentStore::WithSampleDocument(), config);
    emulator::InstallDevice(device);
    ASSERT_EQ(OpenWithProgress(), 0);
    ASSERT_TRUE(test::Eventually([&] { return device->GetCounters().bytesRead > 6000; }, 20000));
    const int idle = Reports();
    EXPECT_GT(idle, 0);
    EXPECT_LE(idle, 100);
    // The host's command is answered through the flood, and what the device
    // reports after it reaches the host again.
    CommandResult version{};
    EXPECT_EQ(SendCommand(QM_CMD_VERSION, 0, 0, 0, 0, 0, &version), 0);
    EXPECT_TRUE(test::Eventually([&] { return Reports() > 0; }, 20000));
}

}  // namespace
}  // namespace qm
