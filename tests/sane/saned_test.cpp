// Sharing over the network: saned on 127.0.0.1 serves the backend, and
// scanimage scans through SANE's net backend. The net backend dials only
// port 6566, so the pair runs in a private network namespace of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "emulator/bitmap.h"
#include "frontend_support.h"

namespace {

using qm::emulator::Bitmap;
using qm::sanetest::RandomPage;
using qm::sanetest::Outcome;
using qm::sanetest::RunProgram;
using qm::sanetest::TempFolder;

// The server and client configuration of saned and the net backend, with
// the emulated scanner holding `pages`.
class SanedTest : public ::testing::Test {
protected:
    void SetUp() override {
        const Outcome probe = RunProgram({"unshare", "-n", "true"}, {}, folder_.Path());
        if (probe.status != 0) {
            const std::string why = "no private network namespace (unshare -n: " + probe.err +
                                    "): port 6566 on this machine cannot be had for the test";
            if (std::getenv("CI") != nullptr) FAIL() << why;
            GTEST_SKIP() << why;
        }
    }

    void Configure(const std::vector<Bitmap>& pages, const std::string& words = "") {
        pages_ = pages;
        server_ = folder_.Make("server");
        client_ = folder_.Make("client");
        out_ = folder_.Make("out");
        std::string line = "emulated coding=mmr " + words;
        for (std::size_t i = 0; i < pages.size(); ++i) {
            const std::vector<std::uint8_t> pbm = qm::emulator::EncodePbm(pages[i]);
            line += " " + folder_.Write("p" + std::to_string(i) + ".pbm", std::string(pbm.begin(), pbm.end()));
        }
        folder_.Write("server/dll.conf", "quelmorn\n");
        folder_.Write("server/quelmorn.conf", line + "\n");
        folder_.Write("server/saned.conf", "127.0.0.1\n");
        folder_.Write("client/dll.conf", "net\n");
        folder_.Write("client/net.conf", "connect_timeout = 20\n127.0.0.1\n");
    }

    Outcome Run(const char* script) {
        return RunProgram({"unshare", "-n", "bash", script, server_, client_, QM_SANE_BACKEND_DIR, out_,
                           std::to_string(pages_.size())},
                          {}, folder_.Path());
    }

    // DIR holds every page, bit for bit, and no more.
    void ExpectPages(const std::string& dir, const std::string& log) {
        for (std::size_t i = 0; i < pages_.size(); ++i) {
            const std::string name = dir + "/out" + std::to_string(i + 1) + ".pnm";
            ASSERT_TRUE(std::filesystem::exists(name)) << name << "\n" << log;
            const Bitmap got = qm::emulator::ReadPbm(qm::emulator::ReadWholeFile(name), name);
            EXPECT_TRUE(got == pages_[i]) << name << " differs from its source (" << got.Width() << " x "
                                          << got.Height() << ")";
        }
        EXPECT_FALSE(std::filesystem::exists(dir + "/out" + std::to_string(pages_.size() + 1) + ".pnm"));
    }

    TempFolder folder_;
    std::vector<Bitmap> pages_;
    std::string server_, client_, out_;
};

TEST_F(SanedTest, ScansThroughTheNetBackendBitForBit) {
    Configure({RandomPage(1728, 300, 11), RandomPage(2048, 280, 12), RandomPage(1728, 260, 13)});
    const Outcome run = Run(QM_SANED_SCRIPT);
    ASSERT_EQ(run.status, 0) << run.err;
    ExpectPages(out_, run.err);
}

TEST_F(SanedTest, SigintMidScanEndsScanimageAndItsSanedChildThenAFullScanWorks) {
    // Enough pages that the scan is under way when SIGINT comes.
    std::vector<Bitmap> pages;
    for (unsigned i = 0; i < 6; ++i) pages.push_back(RandomPage(2432, 6000, 40 + i));
    Configure(pages);
    const Outcome run = Run(QM_SANED_INTERRUPT_SCRIPT);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("try 3: scanimage ended"), std::string::npos) << run.out;
    ExpectPages(out_ + "/full", run.err);
}

}  // namespace
