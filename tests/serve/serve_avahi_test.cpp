// DNS-SD: in a private network namespace with its own system bus and Avahi
// daemon, avahi-browse finds quelmorn serve as _uscan._tcp with the TXT
// records eSCL clients look for. Without a daemon the server says so and
// serves on.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "serve_process.h"
#include "tool_test_util.h"

namespace qmtest {
namespace {

// A file that cannot be opened gives an empty string and no error, so failure messages can include
// logs that may never have been written.
std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ServeAvahi, AvahiBrowseFindsTheServiceWithItsTxtRecords) {
    ScratchDir scratch;
    // A missing program fails the test, while a system that refuses the namespaces only skips it
    // further down.
    for (const char* program : {"/usr/sbin/avahi-daemon", "/usr/bin/avahi-browse", "/usr/bin/dbus-daemon"})
        ASSERT_TRUE(std::filesystem::exists(program)) << program << " is needed (avahi-daemon, avahi-utils, dbus)";
    // Running /bin/true under the same unshare options first tells a lack of permission from a
    // failure of the real script.
    const ProgramRun probe = RunProgram({"/usr/bin/unshare", "-n", "-m", "/bin/true"}, {}, scratch.Path(),
                                        std::chrono::seconds(10));
    if (probe.status != 0) GTEST_SKIP() << "no private network and mount namespace (unshare -n -m): " << probe.err;
    // The script gets the scratch directory and the tool's path as arguments. The files read below
    // are its results, and its exit status says whether they are worth examining.
    const ProgramRun run = RunProgram({"/usr/bin/unshare", "-n", "-m", "/bin/bash", QM_AVAHI_SCRIPT,
                                       scratch.Path().string(), QM_TOOL_PATH},
                                      {}, scratch.Path(), std::chrono::seconds(60));
    const std::string browse = ReadText(scratch.Path() / "browse.txt");
    const std::string log = ReadText(scratch.Path() / "serve.log");
    ASSERT_EQ(run.status, 0) << run.err << log << ReadText(scratch.Path() / "avahi.log");
    EXPECT_NE(log.find("DNS-SD: announced as"), std::string::npos) << log;
    EXPECT_NE(log.find("serve exit 0"), std::string::npos) << log;
    // The resolved line: =;qm0;IPv4;NAME;_uscan._tcp;local;HOST;10.77.0.1;PORT;TXT...
    std::string resolved;
    std::istringstream lines(browse);
    // In avahi-browse's parsable output "=" marks a resolved entry, the kind that carries address,
    // port and TXT records. If several lines match, the last one is kept.
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("=;", 0) == 0 && line.find(";_uscan._tcp;") != std::string::npos) resolved = line;
    ASSERT_FALSE(resolved.empty()) << browse << ReadText(scratch.Path() / "browse.err");
    EXPECT_NE(resolved.find(";10.77.0.1;"), std::string::npos) << resolved;
    // The quotes make a match exact: "note=" with its closing quote must be empty. "ty= has no
    // closing quote, so any value will do.
    for (const char* txt : {"\"txtvers=1\"", "\"rs=eSCL\"", "\"is=adf\"", "\"duplex=F\"", "\"cs=binary,grayscale\"",
                            "\"pdl=application/pdf,image/jpeg,image/png\"", "\"Vers=2.63\"", "\"note=\"", "\"ty="}) {
        EXPECT_NE(resolved.find(txt), std::string::npos) << txt << " in " << resolved;
    }
    const std::size_t uuid = resolved.find("\"UUID=");
    ASSERT_NE(uuid, std::string::npos) << resolved;
    // "UUID= with its opening quote is 6 characters, so the value starts at uuid + 6 and the
    // closing quote must follow 36 characters later. at() throws on a line that is too short,
    // which fails the test.
    EXPECT_EQ(resolved.at(uuid + 6 + 36), '"') << "a UUID of 36 characters";
}

TEST(ServeAvahi, WithoutADaemonTheServerSaysSoAndServes) {
    ScratchDir scratch;
    // --no-announce is left out so that the server tries to announce itself. The bus address names
    // a socket that the test never creates, which keeps a daemon on the machine from answering.
    ServeProcess server({"--emulate", "--listen", "0.0.0.0:0"}, scratch.Path(),
                        {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + scratch.File("no-bus")}});
    ASSERT_GT(server.Port(), 0);
    EXPECT_TRUE(server.WaitForLog("DNS-SD: not announced: no Avahi daemon answers", std::chrono::seconds(10)))
        << server.Log();
    EXPECT_EQ(Get(server.Port(), "/eSCL/ScannerStatus").status, 200);
    EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace qmtest
