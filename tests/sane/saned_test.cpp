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

// Scans three pages through a server and a client and compares each with its source. The two sides
// have separate configuration folders, and a script runs them and leaves the pages in out.
TEST(SanedTest, ScansThroughTheNetBackendBitForBit) {
    TempFolder folder;
    // Runs a program that does nothing in a new namespace, just to learn whether this user may
    // create one.
    const Outcome probe = RunProgram({"unshare", "-n", "true"}, {}, folder.Path());
    if (probe.status != 0) {
        const std::string why = "no private network namespace (unshare -n: " + probe.err +
                                "): port 6566 on this machine cannot be had for the test";
        // A skip is easily overlooked in an automated run, so with CI set the missing namespace
        // counts as a failure.
        if (std::getenv("CI") != nullptr) FAIL() << why;
        GTEST_SKIP() << why;
    }
    const std::vector<Bitmap> pages = {RandomPage(1728, 300, 11), RandomPage(2048, 280, 12), RandomPage(1728, 260, 13)};
    const std::string server = folder.Make("server");
    const std::string client = folder.Make("client");
    const std::string out = folder.Make("out");
    std::string line = "emulated coding=mmr";
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const std::vector<std::uint8_t> pbm = qm::emulator::EncodePbm(pages[i]);
        line += " " + folder.Write("p" + std::to_string(i) + ".pbm", std::string(pbm.begin(), pbm.end()));
    }
    // Only the server knows the backend and the client knows only net, so a page can reach the
    // client by no other way than through saned.
    folder.Write("server/dll.conf", "quelmorn\n");
    folder.Write("server/quelmorn.conf", line + "\n");
    // saned accepts connections from the hosts listed here.
    folder.Write("server/saned.conf", "127.0.0.1\n");
    folder.Write("client/dll.conf", "net\n");
    folder.Write("client/net.conf", "connect_timeout = 20\n127.0.0.1\n");

    // One unshare encloses the whole script, so what it starts shares the same loopback network.
    // The order of the arguments is the one the script relies on.
    const Outcome run = RunProgram({"unshare", "-n", "bash", QM_SANED_SCRIPT, server, client, QM_SANE_BACKEND_DIR, out}, {},
                               folder.Path());
    ASSERT_EQ(run.status, 0) << run.err;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        // The output files count from 1, so pages[0] is compared with out1.pnm.
        const std::string name = out + "/out" + std::to_string(i + 1) + ".pnm";
        ASSERT_TRUE(std::filesystem::exists(name)) << name << "\n" << run.err;
        const Bitmap got = qm::emulator::ReadPbm(qm::emulator::ReadWholeFile(name), name);
        EXPECT_TRUE(got == pages[i]) << name << " differs from its source (" << got.Width() << " x " << got.Height()
                                     << ")";
    }
    // A fourth file would mean that scanning went on after the last sheet.
    EXPECT_FALSE(std::filesystem::exists(out + "/out4.pnm"));
}

}  // namespace
