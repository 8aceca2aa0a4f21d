// quelmorn serve as a process, driven by a raw HTTP client: bad input of
// every kind gets its 4xx and the server keeps serving; pages come as asked;
// busy, cancel and a client that goes away mid-page leave the device usable.
#include <gtest/gtest.h>

#include "serve_process.h"
#include "tool_test_util.h"

namespace qmtest {
namespace {

// The log text "3 page(s) scanned, 3 delivered" that a test below expects spells this number out,
// so the two must change together.
constexpr int kPages = 3;

// The fixture only prepares page files, and each test starts its own server. A test can therefore
// change a page first, as long as it writes the file again before the server starts.
class ServeHttp : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < kPages; ++i) {
            // The heights are 500, 540 and 580 rows, so a page can be told from its neighbours by
            // height alone.
            pages_.push_back(RandomPage(1728, 500 + 40 * i, 1, 100u + static_cast<unsigned>(i)));
            files_.push_back(scratch_.File("page" + std::to_string(i) + ".pbm"));
            WriteBytes(files_.back(), PbmBytes(pages_.back()));
        }
    }
    std::vector<std::string> EmulateArgs(const std::vector<std::string>& more = {}) {
        std::vector<std::string> args = {"--emulate"};
        args.insert(args.end(), files_.begin(), files_.end());
        args.insert(args.end(), {"--resolution", "300", "--listen", "127.0.0.1:0", "--no-announce"});
        // Extra arguments go last, after the page files and the fixed options.
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    std::string NewJob(int port, const std::string& mode = "BlackAndWhite1", const std::string& format = "image/png",
                       int dpi = 300) {
        const HttpReply reply =
            RawRequest(port, Http("POST", "/eSCL/ScanJobs", ScanSettingsXml(mode, format, dpi)));
        // An ASSERT cannot be used in a function that returns a value, so a refused job is
        // recorded as a failure and the test runs on. Callers look at the returned path where an
        // empty one matters.
        EXPECT_EQ(reply.status, 201) << reply.body;
        return JobPath(reply);
    }
    // The next page, waiting through 503s.
    HttpReply NextPage(int port, const std::string& job) {
        HttpReply reply;
        // There are at most 60 tries with no pause between them here. If the last one still gets a
        // 503, that reply is returned and fails the caller's status check. Any other status, also
        // a 404, ends the loop at once.
        for (int i = 0; i < 60; ++i) {
            reply = Get(port, job + "/NextDocument");
            if (reply.status != 503) break;
        }
        return reply;
    }
    Grey PngOf(const HttpReply& reply) {
        // Each call overwrites the same file, which works because the picture has been read back
        // before the next reply is written.
        const std::string path = scratch_.File("reply.png");
        WriteBytes(path, std::vector<std::uint8_t>(reply.body.begin(), reply.body.end()));
        return ReadPng(path);
    }

    ScratchDir scratch_;
    std::vector<qmtool::PageImage> pages_;
    std::vector<std::string> files_;
};

TEST_F(ServeHttp, BadInputGetsItsStatusAndTheServerGoesOn) {
    ServeProcess server(EmulateArgs(), scratch_.Path());
    ASSERT_GT(server.Port(), 0);
    // 70 KiB is 71680 bytes, just over the limit of 65536 that the 413 case is about.
    const std::string big(70 * 1024, ' ');
    std::string chunked;
    // Each chunk has the size 400 in hexadecimal, which is 1024 bytes, and 70 of them make the
    // same 71680 bytes. No Content-Length announces the total, so the server has to notice the
    // limit while it reads.
    for (int i = 0; i < 70; ++i) chunked += "400\r\n" + std::string(1024, ' ') + "\r\n";
    chunked += "0\r\n\r\n";
    // The entity stands in for the colour mode. A parser that expanded it would pull the contents
    // of a local file into the request, and the search for "root:" below would catch them in a
    // reply.
    const std::string xxe =
        "<?xml version=\"1.0\"?><!DOCTYPE s [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
        "<scan:ScanSettings xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\">"
        "<scan:ColorMode>&x;</scan:ColorMode></scan:ScanSettings>";
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    // XML that cannot be accepted gets 400, while well-formed settings the device cannot meet get
    // 409. The unknown job ids have the 32 characters of real ones, so their 404 is not owed to a
    // wrong length. The LookalikePrefix path starts with "/eSCL" but goes on with another letter,
    // so matching the bare prefix would not be enough.
    const std::vector<Case> cases = {
        {"BodyOver64KiB", Http("POST", "/eSCL/ScanJobs", "<a>" + big + "</a>"), 413},
        {"ChunkedBodyOver64KiB",
         "POST /eSCL/ScanJobs HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked,
         413},
        {"MalformedXml", Http("POST", "/eSCL/ScanJobs", "<scan:ScanSettings><unclosed>"), 400},
        {"ExternalEntity", Http("POST", "/eSCL/ScanJobs", xxe), 400},
        {"UnsupportedSetting", Http("POST", "/eSCL/ScanJobs", ScanSettingsXml("RGB24", "image/png", 300)), 409},
        {"OutOfRangeResolution", Http("POST", "/eSCL/ScanJobs", ScanSettingsXml("Grayscale8", "image/png", 1200)), 409},
        {"UnknownJob", Http("GET", "/eSCL/ScanJobs/" + std::string(32, '0') + "/NextDocument"), 404},
        {"UnknownJobInfo", Http("GET", "/eSCL/ScanJobs/" + std::string(32, 'a') + "/ScanImageInfo"), 404},
        {"DeleteUnknownJob", Http("DELETE", "/eSCL/ScanJobs/" + std::string(32, '1')), 404},
        {"JobIdNotAnId", Http("GET", "/eSCL/ScanJobs/../../../etc/passwd/NextDocument"), 404},
        {"OutsideEscl", Http("GET", "/etc/passwd"), 404},
        {"Root", Http("GET", "/"), 404},
        {"LookalikePrefix", Http("GET", "/eSCLX/ScannerStatus"), 404},
        {"WrongMethod", Http("DELETE", "/eSCL/ScannerStatus"), 405},
        {"LongRequestLine", Http("GET", "/eSCL/" + std::string(20000, 'a')), 414},
        {"LongHeader", Http("GET", "/eSCL/ScannerStatus", "", "X-Long: " + std::string(20000, 'b') + "\r\n"), 431},
    };
    // All cases go to one server process, one after the other. The fatal check at the end of each
    // round stops at the request that broke the server, and the trace names it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpReply reply = RawRequest(server.Port(), c.request);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_EQ(reply.body.find("root:"), std::string::npos);
        ASSERT_EQ(Get(server.Port(), "/eSCL/ScannerStatus").status, 200) << "the server goes on";
    }
    // None of it started a scan.
    EXPECT_EQ(Get(server.Port(), "/eSCL/ScannerStatus").body.find("JobInfo"), std::string::npos);
    EXPECT_EQ(server.Stop(), 0);
}

TEST_F(ServeHttp, LineartPagesComeAsTheyWereOnPaperThenTheFeederIsDone) {
    ServeProcess server(EmulateArgs(), scratch_.Path());
    ASSERT_GT(server.Port(), 0);
    const std::string caps = Get(server.Port(), "/eSCL/ScannerCapabilities").body;
    EXPECT_NE(caps.find("<scan:AdfSimplexInputCaps>"), std::string::npos);
    EXPECT_NE(caps.find("<scan:XResolution>300</scan:XResolution>"), std::string::npos);
    const std::string job = NewJob(server.Port());
    ASSERT_FALSE(job.empty());
    // A job's path is the fixed prefix followed by an id of 32 characters.
    EXPECT_EQ(job.size(), std::string("/eSCL/ScanJobs/").size() + 32);
    for (int i = 0; i < kPages; ++i) {
        SCOPED_TRACE(i);
        const HttpReply reply = NextPage(server.Port(), job);
        ASSERT_EQ(reply.status, 200);
        EXPECT_EQ(reply.headers.at("content-type"), "image/png");
        const Grey grey = PngOf(reply);
        EXPECT_EQ(grey.dpi, 300);
        ExpectSamePixels(grey, pages_[static_cast<std::size_t>(i)]);
        // ScanImageInfo is asked for after the page was fetched and before the next one, because
        // it has to report the height of the page just delivered: 500 for the first, 540 for the
        // second.
        const std::string info = Get(server.Port(), job + "/ScanImageInfo").body;
        EXPECT_NE(info.find("<scan:ActualHeight>" + std::to_string(pages_[static_cast<std::size_t>(i)].height)),
                  std::string::npos)
            << info;
    }
    // A 404 is how the client learns that a job has no more pages. NextPage() returns it at once,
    // since it waits only on 503.
    EXPECT_EQ(NextPage(server.Port(), job).status, 404) << "the feeder is done";
    const std::string status = Get(server.Port(), "/eSCL/ScannerStatus").body;
    EXPECT_NE(status.find("<pwg:JobState>Completed</pwg:JobState>"), std::string::npos) << status;
    EXPECT_NE(status.find("<pwg:State>Idle</pwg:State>"), std::string::npos) << status;
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_NE(server.Log().find("3 page(s) scanned, 3 delivered: done"), std::string::npos) << server.Log();
}

TEST_F(ServeHttp, EachFormatHoldsThePageAsAsked) {
    ServeProcess server(EmulateArgs(), scratch_.Path());
    ASSERT_GT(server.Port(), 0);
    struct Case {
        const char* mode;
        const char* format;
        std::vector<std::string> marks;  // byte strings the document holds
    };
    // In a PDF, /CCITTFaxDecode with /K -1 means Group 4 coding. The two JPEG marks are separate
    // strings because other header bytes lie between the opening ff d8 ff and the letters JFIF.
    for (const Case& c : {Case{"BlackAndWhite1", "application/pdf", {"%PDF-", "/CCITTFaxDecode", "/K -1"}},
                          Case{"Grayscale8", "image/jpeg", {"\xff\xd8\xff", "JFIF"}},
                          Case{"Grayscale8", "image/png", {"\x89PNG"}}}) {
        SCOPED_TRACE(c.format);
        const std::string job = NewJob(server.Port(), c.mode, c.format);
        const HttpReply reply = NextPage(server.Port(), job);
        ASSERT_EQ(reply.status, 200);
        EXPECT_EQ(reply.headers.at("content-type"), c.format);
        for (const std::string& mark : c.marks) EXPECT_NE(reply.body.find(mark), std::string::npos) << mark;
        if (std::string(c.format) == "image/png") {
            // A PNG has 8 bytes of signature, 4 of chunk length, 4 of chunk type, then 4 each for
            // width and height. That puts the bit depth at offset 24.
            EXPECT_EQ(static_cast<unsigned char>(reply.body[24]), 8u) << "8 bits a pixel";
            ExpectSamePixels(PngOf(reply), pages_[0]);
        }
        // Only the first page of each job is fetched. Deleting the job frees the device for the
        // next case, whose job starts again at the first page.
        EXPECT_EQ(RawRequest(server.Port(), Http("DELETE", job)).status, 200);
    }
    EXPECT_EQ(server.Stop(), 0);
}

TEST_F(ServeHttp, BusyWhileScanningAndReadyAgainAfterCancel) {
    // The second sheet stalls, so the first job scans until it is cancelled.
    ServeProcess server(EmulateArgs({"--emulate-fault", "stall=2:1"}), scratch_.Path());
    ASSERT_GT(server.Port(), 0);
    const std::string first = NewJob(server.Port());
    // Fetching the first page brings the job to the stalled second sheet, which keeps the device
    // busy for the checks that follow.
    ASSERT_EQ(NextPage(server.Port(), first).status, 200);
    const HttpReply busy =
        RawRequest(server.Port(), Http("POST", "/eSCL/ScanJobs", ScanSettingsXml("BlackAndWhite1", "image/png", 300)));
    EXPECT_EQ(busy.status, 503);
    // The 503 must also tell the client when to try again. The header is looked up by its name in
    // lower case.
    EXPECT_EQ(busy.headers.count("retry-after"), 1u);
    EXPECT_NE(Get(server.Port(), "/eSCL/ScannerStatus").body.find("<pwg:State>Processing"), std::string::npos);
    // A plain Get() is used here because NextPage() would keep repeating the request on the very
    // 503 that is expected.
    EXPECT_EQ(Get(server.Port(), first + "/NextDocument").status, 503) << "the page is not there yet";
    EXPECT_EQ(RawRequest(server.Port(), Http("DELETE", first)).status, 200);
    EXPECT_EQ(Get(server.Port(), first + "/NextDocument").status, 404);
    // The device is ready for the next job once the cancel went through.
    int status = 0;
    // The answer to the DELETE can come before the device has finished cancelling, so a 503 is
    // allowed for a while: 100 tries with 50 ms between them, about 5 seconds in all. The loop
    // stops at the first 201, because another request would find the device busy with the new job.
    for (int i = 0; i < 100 && status != 201; ++i) {
        status = RawRequest(server.Port(),
                            Http("POST", "/eSCL/ScanJobs", ScanSettingsXml("BlackAndWhite1", "image/png", 300)))
                     .status;
        if (status != 201) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(status, 201);
    EXPECT_TRUE(server.WaitForLog("cancelled by the client", std::chrono::seconds(5))) << server.Log();
    EXPECT_EQ(server.Stop(), 0);
}

TEST_F(ServeHttp, AClientGoneMidPageLeavesTheJobAndTheDeviceUsable) {
    // The first page is noise, so that its document is far larger than the
    // sockets hold and the server sees the sending fail.
    qmtool::PageImage& noise = pages_[0];
    unsigned v = 7;
    // The generator starts from a fixed value, so each run sends the same bytes. Unsigned overflow
    // simply wraps. The byte is taken from bit 16 upwards, because the low bits of such a
    // generator repeat after a short cycle.
    for (std::uint8_t& byte : noise.bits) {
        v = v * 1103515245u + 12345u;
        byte = static_cast<std::uint8_t>(v >> 16);
    }
    // Setting the top bit of the first byte in each row makes sure that no row is blank.
    for (int y = 0; y < noise.height; ++y) noise.bits[static_cast<std::size_t>(y) * noise.Stride()] |= 0x80;
    WriteBytes(files_[0], PbmBytes(noise));
    ServeProcess server(EmulateArgs(), scratch_.Path());
    ASSERT_GT(server.Port(), 0);
    // The pages are 300 dpi and the job asks for 600, so the document grows further and each page
    // comes out twice as high, 1000 rows for the first one.
    const std::string job = NewJob(server.Port(), "Grayscale8", "image/png", 600);
    // Wait for the page, then read a little of it and go.
    HttpReply cut;
    for (int i = 0; i < 60; ++i) {
        cut = RawRequest(server.Port(), Http("GET", job + "/NextDocument"), 64);
        if (cut.status != 503) break;
    }
    EXPECT_EQ(cut.status, 200);
    // The page cut short comes again when the server saw its sending fail
    // (the usual case: the page is far larger than the sockets hold), else
    // the system had taken all of it; then the rest of the job, in order.
    std::vector<Grey> rest;
    // The loop ends at the first reply that is not a 200, normally the 404 after the last page.
    for (HttpReply reply = NextPage(server.Port(), job); reply.status == 200; reply = NextPage(server.Port(), job))
        rest.push_back(PngOf(reply));
    ASSERT_GE(rest.size(), static_cast<std::size_t>(kPages - 1));
    ASSERT_LE(rest.size(), static_cast<std::size_t>(kPages));
    // If all 3 pages are in rest, the cut page was sent again and the comparison starts at page 0.
    // If there are 2, it starts at page 1, whose 540 rows must have become 1080. The upper bound
    // checked above also keeps this unsigned subtraction from wrapping round.
    const std::size_t first = kPages - rest.size();
    for (std::size_t i = 0; i < rest.size(); ++i) {
        EXPECT_EQ(rest[i].height, pages_[first + i].height * 2) << "page " << first + i;
    }
    EXPECT_EQ(NewJob(server.Port()).empty(), false) << "the device is free for the next job";
    EXPECT_EQ(server.Stop(), 0);
}

TEST_F(ServeHttp, ADeviceThatDoesNotOpenFailsTheJobNotTheServer) {
    // The device path names a file in the scratch directory that the test never creates. The
    // server must still start and listen, and only note the problem in its log.
    ServeProcess server({"--device", scratch_.File("no-such-device"), "--listen", "127.0.0.1:0", "--no-announce"},
                        scratch_.Path());
    ASSERT_GT(server.Port(), 0);
    EXPECT_NE(server.Log().find("does not answer now"), std::string::npos) << server.Log();
    // The job is accepted with a 201 although the device cannot be opened. The failure shows only
    // when the page is fetched, as a 404, and in the job's Aborted state.
    const std::string job = NewJob(server.Port());
    EXPECT_EQ(NextPage(server.Port(), job).status, 404);
    const std::string status = Get(server.Port(), "/eSCL/ScannerStatus").body;
    EXPECT_NE(status.find("<pwg:JobState>Aborted</pwg:JobState>"), std::string::npos) << status;
    EXPECT_NE(status.find("<pwg:State>Stopped</pwg:State>"), std::string::npos) << status;
    // Stopped describes the last attempt and must not block new jobs, so that a device that comes
    // back can be used without a restart of the server.
    EXPECT_EQ(NewJob(server.Port()).empty(), false) << "a stopped scanner still takes the next job";
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_NE(server.Log().find("0 page(s) scanned, 0 delivered: device failure"), std::string::npos) << server.Log();
}

TEST_F(ServeHttp, ClientsOutsideTheAllowedNetworksGet403) {
    ServeProcess server({"--emulate", "--listen", "0.0.0.0:0", "--allow", "10.0.0.0/8", "--no-announce"},
                        scratch_.Path());
    ASSERT_GT(server.Port(), 0);
    EXPECT_NE(server.Log().find("reachable from every network"), std::string::npos) << server.Log();
    for (const char* path : {"/eSCL/ScannerStatus", "/eSCL/ScannerCapabilities"})
        EXPECT_EQ(Get(server.Port(), path).status, 403) << path;
    // The settings are ones that other tests get a 201 for, so the 403 is due to the client's
    // address and not to the request.
    EXPECT_EQ(RawRequest(server.Port(), Http("POST", "/eSCL/ScanJobs", ScanSettingsXml("Grayscale8", "image/png", 300)))
                  .status,
              403);
    EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace qmtest
