// Whole transfers from the emulated scanner in-process, whatever the sizes of
// the device's reads and with idle fill (reads of equal bytes) between and
// inside records: every page arrives bit-exact and no packet is reported lost.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "emulator/device.h"
#include "quelmorn/quelmorn.h"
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

std::string FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

struct ReadCase {
    std::size_t readSize;
    bool idleFill;
};

class ShortReadsTest : public ::testing::TestWithParam<ReadCase> {
protected:
    void TearDown() override {
        ClosePort();
        emulator::UninstallDevice();
        if (bmpEvent_ != nullptr) CloseHandle(bmpEvent_);
        if (nextEvent_ != nullptr) CloseHandle(nextEvent_);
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
            ASSERT_EQ(WaitForSingleObject(bmpEvent_, 30000), WAIT_OBJECT_0) << label;
            HGLOBAL block = nullptr;
            ASSERT_EQ(WaitForBmp(&block), WAIT_OBJECT_0) << label;
            ASSERT_NE(block, nullptr) << label;
            std::string path = test::TakeBlock(reinterpret_cast<LPARAM>(block));
            path.resize(std::strlen(path.c_str()));
            const std::string bmp = FileBytes(path);
            DeleteFileA(path.c_str());
            SetEvent(nextEvent_);
            const std::size_t stride = (64 + 31) / 32 * 4;
            ASSERT_EQ(bmp.size(), 62 + stride * static_cast<std::size_t>(page.Height())) << label;
            for (int y = 0; y < page.Height(); ++y) {
                ASSERT_EQ(bmp.substr(62 + stride * static_cast<std::size_t>(y), page.Stride()),
                          std::string(reinterpret_cast<const char*>(page.Row(y)), page.Stride()))
                    << label << ": row " << y;
            }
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

    test::Sandbox sandbox_;
    test::HostWindow main_;
    test::HostWindow progress_;
    HANDLE bmpEvent_ = nullptr;
    HANDLE nextEvent_ = nullptr;
    const std::vector<Bitmap> tall_{SparsePage(640, 1), SparsePage(640, 7)};
    const std::vector<Bitmap> short_{SparsePage(40, 2), SparsePage(40, 5)};
};

TEST_P(ShortReadsTest, EveryPageArrivesBitExactInAllThreeCodings) {
    const ReadCase& c = GetParam();
    auto device = MakeDevice(c);
    emulator::InstallDevice(device);
    bmpEvent_ = CreateEventA(nullptr, 1, 0, nullptr);
    nextEvent_ = CreateEventA(nullptr, 0, 0, nullptr);
    ASSERT_EQ(OpenPort(main_.hwnd(), bmpEvent_, nextEvent_, 1), 0);
    SetDSWnd(progress_.hwnd());
    for (Coding coding : {Coding::MMR, Coding::MH, Coding::MR}) {
        ScanFile(coding, std::string(emulator::CodingName(coding)) + ", reads of " +
                             std::to_string(c.readSize) + (c.idleFill ? " with idle fill" : ""));
    }
    if (c.idleFill) EXPECT_GT(device->GetCounters().fillReads, 0u);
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

}  // namespace
}  // namespace qm
