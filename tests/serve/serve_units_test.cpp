// The server's pieces without a network: the posted settings, addresses and
// networks, fitting a page to a region, and the job life cycle on a scripted
// device link.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "serve/escl_xml.h"
#include "serve/network.h"
#include "serve/scanner.h"

namespace qm::serve {
namespace {

DeviceDescription TestDevice() {
    DeviceDescription d;
    d.makeAndModel = "Test";
    d.uuid = StableUuid("test");
    d.resolutions = {200, 300, 400, 600};
    return d;
}

// The XML declaration is 38 characters long, and the ExternalEntity case cuts it off with
// substr(38) to put its own declaration and DOCTYPE in front. Changing the declaration means
// changing that number.
std::string Settings(const std::string& inner) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
           "<scan:ScanSettings xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\" "
           "xmlns:pwg=\"http://www.pwg.org/schemas/2010/12/sm\"><pwg:Version>2.0</pwg:Version>" +
           inner + "</scan:ScanSettings>";
}

struct SettingsCase {
    const char* name;
    std::string body;
    int status;  // 0: accepted
};

class SettingsTable : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(SettingsTable, AcceptsOrRefusesWithItsStatus) {
    ScanSettings out;
    const SettingsProblem problem = ParseScanSettings(GetParam().body, TestDevice(), &out);
    // 400 stands for a body that is not an acceptable ScanSettings document, 409 for a readable
    // one whose values this device does not offer.
    EXPECT_EQ(problem.httpStatus, GetParam().status) << problem.text;
    // The refusal never repeats a control character or markup of the input.
    EXPECT_EQ(problem.text.find('<'), std::string::npos) << problem.text;
}

const std::string kRegion =
    "<pwg:ScanRegions><pwg:ScanRegion><pwg:ContentRegionUnits>escl:ThreeHundredthsOfInches</pwg:ContentRegionUnits>"
    "<pwg:XOffset>0</pwg:XOffset><pwg:YOffset>0</pwg:YOffset><pwg:Width>2550</pwg:Width><pwg:Height>3300</pwg:Height>"
    "</pwg:ScanRegion></pwg:ScanRegions>";

// Several cases are built to fail for one reason alone. 300 and 600 are each offered, so
// UnevenResolution is refused for the pair; 3e2 would be 300 if read as a floating-point number; a
// width of 1000 is less than the 2550 that Plain gets through, so RegionPastTheEdge rests on the
// offset, 3000 + 1000 = 4000. ControlCharacter is 400 because XML 1.0 does not allow that
// character at all, while the escaped markup in MarkupInAValue parses and is refused as a value,
// which puts the check for '<' to work.
INSTANTIATE_TEST_SUITE_P(
    Serve, SettingsTable,
    ::testing::Values(
        SettingsCase{"Plain", Settings("<pwg:InputSource>Feeder</pwg:InputSource><scan:ColorMode>Grayscale8"
                                       "</scan:ColorMode><pwg:DocumentFormat>image/jpeg</pwg:DocumentFormat>"
                                       "<scan:XResolution>300</scan:XResolution><scan:YResolution>300"
                                       "</scan:YResolution>" + kRegion),
                     0},
        SettingsCase{"Empty", "", 400}, SettingsCase{"Malformed", "<scan:ScanSettings><pwg:Version>", 400},
        SettingsCase{"OtherRoot", "<scan:ScannerStatus xmlns:scan=\"x\"/>", 400},
        SettingsCase{"ExternalEntity",
                     "<?xml version=\"1.0\"?><!DOCTYPE s [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>" +
                         Settings("<scan:ColorMode>&x;</scan:ColorMode>").substr(38),
                     400},
        SettingsCase{"EntityExpansion",
                     "<!DOCTYPE s [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]>"
                     "<scan:ScanSettings xmlns:scan=\"x\"><scan:ColorMode>&b;</scan:ColorMode></scan:ScanSettings>",
                     400},
        SettingsCase{"Platen", Settings("<pwg:InputSource>Platen</pwg:InputSource>"), 409},
        SettingsCase{"Colour", Settings("<scan:ColorMode>RGB24</scan:ColorMode>"), 409},
        SettingsCase{"OddResolution", Settings("<scan:XResolution>250</scan:XResolution>"), 409},
        SettingsCase{"NotANumber", Settings("<scan:XResolution>3e2</scan:XResolution>"), 409},
        SettingsCase{"UnevenResolution",
                     Settings("<scan:XResolution>300</scan:XResolution><scan:YResolution>600</scan:YResolution>"), 409},
        SettingsCase{"Tiff", Settings("<pwg:DocumentFormat>image/tiff</pwg:DocumentFormat>"), 409},
        SettingsCase{"JpegLineart", Settings("<scan:ColorMode>BlackAndWhite1</scan:ColorMode>"
                                             "<pwg:DocumentFormat>image/jpeg</pwg:DocumentFormat>"),
                     0},
        SettingsCase{"Duplex", Settings("<scan:Duplex>true</scan:Duplex>"), 409},
        SettingsCase{"RegionTooWide",
                     Settings("<pwg:ScanRegions><pwg:ScanRegion><pwg:Width>99999</pwg:Width></pwg:ScanRegion>"
                              "</pwg:ScanRegions>"),
                     409},
        SettingsCase{"RegionPastTheEdge",
                     Settings("<pwg:ScanRegions><pwg:ScanRegion><pwg:XOffset>3000</pwg:XOffset><pwg:Width>1000"
                              "</pwg:Width></pwg:ScanRegion></pwg:ScanRegions>"),
                     409},
        SettingsCase{"TwoRegions", Settings("<pwg:ScanRegions><pwg:ScanRegion/><pwg:ScanRegion/></pwg:ScanRegions>"),
                     409},
        SettingsCase{"ControlCharacter", Settings("<scan:ColorMode>\x1b[2J</scan:ColorMode>"), 400},
        SettingsCase{"MarkupInAValue", Settings("<scan:ColorMode>Gray&lt;b&gt;</scan:ColorMode>"), 409}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(ServeSettings, ReadsTheValuesAndLetsTheExtendedFormatWin) {
    ScanSettings out;
    const SettingsProblem problem = ParseScanSettings(
        Settings(kRegion + "<scan:ColorMode>Grayscale8</scan:ColorMode><pwg:DocumentFormat>application/octet-stream"
                           "</pwg:DocumentFormat><scan:DocumentFormatExt>image/png</scan:DocumentFormatExt>"
                           "<scan:XResolution>600</scan:XResolution><scan:YResolution>600</scan:YResolution>"),
        TestDevice(), &out);
    ASSERT_EQ(problem.httpStatus, 409) << "a DocumentFormat of no known type is refused even beside an Ext";
    // DocumentFormatExt stands before DocumentFormat here, so PNG cannot win just by being read
    // last. YResolution is left out, and the settings are still accepted with 600.
    ASSERT_EQ(ParseScanSettings(Settings(kRegion + "<scan:DocumentFormatExt>image/png</scan:DocumentFormatExt>"
                                                   "<pwg:DocumentFormat>application/pdf</pwg:DocumentFormat>"
                                                   "<scan:ColorMode>Grayscale8</scan:ColorMode>"
                                                   "<scan:XResolution>600</scan:XResolution>"),
                                TestDevice(), &out)
                  .httpStatus,
              0);
    EXPECT_EQ(out.format, DocumentFormat::kPng);
    EXPECT_EQ(out.color, ColorMode::kGrayscale8);
    EXPECT_EQ(out.resolution, 600);
    EXPECT_EQ(out.region.width, 2550);
    EXPECT_EQ(out.region.height, 3300);
}

TEST(ServeNetwork, ListenAddressesAndNetworks) {
    struct Listen {
        const char* text;
        bool ok;
        const char* shown;
        bool loopback;
    };
    // Port 0 is accepted, and 65536 is the first number past the 16-bit range. An IPv6 address
    // needs brackets, since in ::1:80 the port could not be told from the address, and brackets
    // around an IPv4 address are refused. Host names are refused too. The wildcard addresses do
    // not count as loopback.
    for (const Listen& c : {Listen{"127.0.0.1:8090", true, "127.0.0.1:8090", true},
                            Listen{"[::1]:80", true, "[::1]:80", true}, Listen{"0.0.0.0:0", true, "0.0.0.0:0", false},
                            Listen{"[::]:8090", true, "[::]:8090", false}, Listen{"::1:80", false, "", false},
                            Listen{"localhost:80", false, "", false}, Listen{"1.2.3.4:65536", false, "", false},
                            Listen{"1.2.3.4:", false, "", false}, Listen{"[1.2.3.4]:80", false, "", false}}) {
        ListenAddress a;
        std::string problem;
        ASSERT_EQ(ParseListen(c.text, &a, &problem), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(a.Text(), c.shown);
        EXPECT_EQ(a.address.Loopback(), c.loopback) << c.text;
    }
    struct Member {
        const char* network;
        const char* address;
        bool inside;
    };
    for (const Member& c : {Member{"192.168.1.0/24", "192.168.1.77", true}, Member{"192.168.1.0/24", "192.168.2.1", false},
                            Member{"10.0.0.0/8", "10.255.0.1", true}, Member{"10.0.0.0/8", "::ffff:10.1.1.1", true},
                            Member{"10.0.0.0/8", "fd00::1", false}, Member{"fd00::/8", "fd12::1", true},
                            Member{"fd00::/8", "fe80::1", false}, Member{"0.0.0.0/0", "8.8.8.8", true},
                            Member{"172.16.0.0/12", "172.31.255.255", true}, Member{"172.16.0.0/12", "172.32.0.0", false},
                            Member{"127.0.0.1", "127.0.0.2", false}}) {
        Network n;
        Address a;
        std::string problem;
        ASSERT_TRUE(ParseNetwork(c.network, &n, &problem)) << c.network;
        ASSERT_TRUE(ParseAddress(c.address, &a)) << c.address;
        EXPECT_EQ(n.Contains(a), c.inside) << c.network << " " << c.address;
    }
    Network n;
    std::string problem;
    // 33 and 129 are one past the address lengths of 32 and 128 bits; the others have an empty
    // length, text after it, or no address.
    for (const char* bad : {"10.0.0.0/33", "fd00::/129", "10.0.0.0/", "10.0.0.0/8x", "net/8"})
        EXPECT_FALSE(ParseNetwork(bad, &n, &problem)) << bad;
}

// Makes a page of pseudo-random pixels, the same for the same arguments, so tests can compare
// whole pages or tell them apart by seed.
ScanPage Page(int width, int height, int dpi, unsigned seed) {
    ScanPage p;
    p.width = width;
    p.height = height;
    p.dpi = dpi;
    // Stride() is asked after the width is set, and resize fills with zeros, so the padding bits
    // after the last pixel of a row stay 0.
    p.bits.resize(p.Stride() * static_cast<std::size_t>(height));
    unsigned v = seed;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            v = v * 1103515245u + 12345u;
            // Bit 16 is used because the low bits of such a generator repeat after few steps.
            // Pixels are packed from the top bit down: x = 10 is byte 1, 0x80 >> 2 = 0x20.
            if ((v >> 16) & 1) p.bits[static_cast<std::size_t>(y) * p.Stride() + x / 8] |= 0x80u >> (x % 8);
        }
    }
    return p;
}

bool Bit(const ScanPage& p, int x, int y) {
    return (p.bits[static_cast<std::size_t>(y) * p.Stride() + x / 8] >> (7 - x % 8)) & 1;
}

TEST(ServeFitPage, CutsTheRegionAndScalesToTheResolutionAsked) {
    const ScanPage page = Page(90, 60, 300, 7);
    // The whole page at its own resolution is the page.
    const ScanPage same = FitPage(page, Region{0, 0, 3648, 5100}, 300);
    // The region is far larger than the 90 by 60 page, so equality also shows that it is cut to
    // the page and not padded out.
    EXPECT_EQ(same.bits, page.bits);
    // A region in 1/300 inch at 300 dpi is those pixels.
    const ScanPage cut = FitPage(page, Region{10, 20, 30, 25}, 300);
    ASSERT_EQ(cut.width, 30);
    ASSERT_EQ(cut.height, 25);
    for (int y = 0; y < cut.height; ++y)
        for (int x = 0; x < cut.width; ++x) ASSERT_EQ(Bit(cut, x, y), Bit(page, x + 10, y + 20)) << x << "," << y;
    // Twice the resolution doubles every pixel; the padding bits stay 0.
    const ScanPage twice = FitPage(page, Region{}, 600);
    ASSERT_EQ(twice.width, 180);
    ASSERT_EQ(twice.height, 120);
    EXPECT_EQ(twice.dpi, 600);
    for (int y = 0; y < twice.height; ++y)
        for (int x = 0; x < twice.width; ++x) ASSERT_EQ(Bit(twice, x, y), Bit(page, x / 2, y / 2));
    const ScanPage odd = FitPage(Page(13, 3, 200, 1), Region{}, 200);
    // Thirteen pixels need two bytes a row. The second holds pixels 8 to 12 in its upper five
    // bits, so 0x07 masks the three padding bits.
    for (int y = 0; y < 3; ++y) EXPECT_EQ(odd.bits[static_cast<std::size_t>(y) * 2 + 1] & 0x07, 0);
}

// A device link that gives `pages` pages (or fails as told), and that can
// hold each page back until the test lets it go or the scan is cancelled.
class ScriptedLink final : public DeviceLink {
public:
    // These are plain members without a lock, so a test sets them in Make's setup, before the
    // scanner gets the link.
    int pages = 3;
    std::optional<LinkFailure> failStart;
    // Pages count from 0, so 2 gives two pages and then the jam; -1 matches no page.
    int failAt = -1;  // the page before which the scan fails with kJam
    bool holdPages = false;

    void Start() override {
        std::lock_guard lock(mutex_);
        ++starts;
        // One link serves several jobs, so each start counts pages afresh and forgets an earlier
        // cancel. released_ is left alone: a Release not used up carries over into the next job.
        given_ = 0;
        cancelled_ = false;
        if (failStart) throw LinkError(*failStart, "scripted");
    }
    std::optional<ScanPage> Next() override {
        std::unique_lock lock(mutex_);
        // The jam and the end of the pages are checked before the wait, so neither needs a
        // Release.
        if (given_ == failAt) throw LinkError(LinkFailure::kJam, "scripted jam");
        if (given_ >= pages) return std::nullopt;
        // wait gives up the mutex while it blocks, which lets Cancel and Release in from another
        // thread. Releases are counted, so one made before the wait is not lost.
        wake_.wait(lock, [&] { return cancelled_ || !holdPages || released_ > 0; });
        if (cancelled_) throw LinkError(LinkFailure::kCancelled, "cancelled");
        if (holdPages) --released_;
        // The page number is the seed, so page n looks the same in each scan and can be
        // recognised.
        return Page(40, 10, 300, static_cast<unsigned>(given_++));
    }
    void Cancel() override {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        ++cancels;
        wake_.notify_all();
    }
    void Finish() noexcept override { ++finishes; }
    void Release() {
        std::lock_guard lock(mutex_);
        ++released_;
        wake_.notify_all();
    }
    std::atomic<int> starts{0};
    std::atomic<int> cancels{0};
    std::atomic<int> finishes{0};

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    int given_ = 0;
    int released_ = 0;
    bool cancelled_ = false;
};

// The page's first row as the document, so that a test sees which page came.
bool RowEncoder(const ScanPage& page, const ScanSettings&, std::string* bytes, std::string*) {
    bytes->assign(page.bits.begin(), page.bits.begin() + static_cast<std::ptrdiff_t>(page.Stride()));
    return true;
}

struct ScannerFixture : ::testing::Test {
    // Owned by the scanner: it dangles once the scanner is reset, and Make replaces it.
    ScriptedLink* link = nullptr;
    std::unique_ptr<Scanner> scanner;
    void Make(std::uint32_t jobTimeoutMs = 60000, std::function<void(ScriptedLink&)> setup = {}) {
        auto owned = std::make_unique<ScriptedLink>();
        link = owned.get();
        if (setup) setup(*link);
        ScannerOptions options;
        options.device = TestDevice();
        options.jobTimeoutMs = jobTimeoutMs;
        scanner = std::make_unique<Scanner>(std::move(owned), RowEncoder, options, LogSink{});
    }
    // All pages of a job, each delivered.
    std::vector<std::string> TakeAll(const std::string& id) {
        std::vector<std::string> docs;
        // Bounds the loop: after an answer other than a document or the end, such as kNotYet, the
        // job is asked again, and after 100 rounds the test fails instead of hanging.
        for (int guard = 0; guard < 100; ++guard) {
            Document d;
            std::uint64_t ticket = 0;
            const Scanner::Fetch f = scanner->NextDocument(id, 2000, &d, &ticket);
            if (f == Scanner::Fetch::kDone) return docs;
            if (f != Scanner::Fetch::kDocument) continue;
            scanner->Delivered(id, ticket, true);
            docs.push_back(d.bytes);
        }
        ADD_FAILURE() << "the job did not end";
        return docs;
    }
    // Waits until the status document holds `text`.
    bool StatusShows(const std::string& text) {
        for (int i = 0; i < 400; ++i) {
            if (scanner->StatusDocument().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
};

TEST_F(ScannerFixture, OneJobAtATimeWithUnguessableIds) {
    // Held pages keep the first job running, so the second request is sure to meet a busy device.
    Make(60000, [](ScriptedLink& l) { l.holdPages = true; });
    std::string first;
    ASSERT_TRUE(scanner->CreateJob(ScanSettings{}, "a", &first));
    std::string second;
    EXPECT_FALSE(scanner->CreateJob(ScanSettings{}, "b", &second)) << "the device is busy";
    for (int i = 0; i < 3; ++i) link->Release();
    EXPECT_EQ(TakeAll(first).size(), 3u);
    ASSERT_TRUE(StatusShows("<pwg:State>Idle</pwg:State>"));
    ASSERT_TRUE(scanner->CreateJob(ScanSettings{}, "b", &second)) << "free again once the feeder is done";
    EXPECT_NE(first, second);
    std::set<std::string> ids;
    for (int i = 0; i < 200; ++i) ids.insert(RandomHex());
    EXPECT_EQ(ids.size(), 200u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(first.size(), 32u);
    Document d;
    std::uint64_t ticket = 0;
    EXPECT_EQ(scanner->NextDocument(std::string(32, '0'), 10, &d, &ticket), Scanner::Fetch::kUnknown);
}

TEST_F(ScannerFixture, APageWhoseSendingFailedComesAgain) {
    Make();
    std::string id;
    ASSERT_TRUE(scanner->CreateJob(ScanSettings{}, "a", &id));
    Document d;
    std::uint64_t ticket = 0;
    ASSERT_EQ(scanner->NextDocument(id, 2000, &d, &ticket), Scanner::Fetch::kDocument);
    const std::string firstPage = d.bytes;
    scanner->Delivered(id, ticket, false);  // the client went away mid-page
    // TakeAll gets three pages, not two, because the failed one is still owed.
    const std::vector<std::string> docs = TakeAll(id);
    ASSERT_EQ(docs.size(), 3u);
    EXPECT_EQ(docs[0], firstPage);
    EXPECT_NE(docs[1], firstPage);
}

TEST_F(ScannerFixture, CancelStopsTheScanAndFreesTheDevice) {
    Make(60000, [](ScriptedLink& l) { l.holdPages = true; });
    std::string id;
    ASSERT_TRUE(scanner->CreateJob(ScanSettings{}, "a", &id));
    // Lets just the first page through; the scan then waits for the second, which is the state the
    // cancel has to break.
    link->Release();
    Document d;
    std::uint64_t ticket = 0;
    ASSERT_EQ(scanner->NextDocument(id, 2000, &d, &ticket), Scanner::Fetch::kDocument);
    scanner->Delivered(id, ticket, true);
    EXPECT_EQ(scanner->NextDocument(id, 20, &d, &ticket), Scanner::Fetch::kNotYet) << "the next page is held";
    bool running = false;
    ASSERT_TRUE(scanner->CancelJob(id, &running));
    EXPECT_TRUE(running);
    EXPECT_GE(link->cancels.load(), 1);
    ASSERT_TRUE(StatusShows("<pwg:JobState>Canceled</pwg:JobState>"));
    // A cancelled job is still known: it answers kDone, while an id never given out answers
    // kUnknown.
    EXPECT_EQ(scanner->NextDocument(id, 10, &d, &ticket), Scanner::Fetch::kDone);
    std::string next;
    // This job gets no Release, so the fixture is torn down with a scan that may be waiting in
    // Next.
    EXPECT_TRUE(scanner->CreateJob(ScanSettings{}, "b", &next));
    EXPECT_FALSE(scanner->CancelJob(std::string(32, 'f')));
}

TEST_F(ScannerFixture, AJobNobodyAsksForIsCancelled) {
    // With the pages held the scan cannot end by itself, so the device can come free just through
    // the 150 ms time-out.
    Make(150, [](ScriptedLink& l) { l.holdPages = true; });
    std::string id;
    ASSERT_TRUE(scanner->CreateJob(ScanSettings{}, "gone", &id));
    // Nothing asks for the job: within a few of its time-outs it is cancelled
    // and the device is free for the next client.
    std::string next;
    bool created = false;
    // Trying to create the job is itself the probe. 300 tries 10 ms apart allow about three
    // seconds, some twenty time-outs.
    for (int i = 0; i < 300 && !created; ++i) {
        created = scanner->CreateJob(ScanSettings{}, "next", &next);
        if (!created) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(created);
    EXPECT_GE(link->cancels.load(), 1);
}

TEST_F(ScannerFixture, FeederStatesFollowWhatTheScanFound) {
    struct Case {
        std::optional<LinkFailure> failStart;
        int failAt;
        const char* adf;
        std::size_t pages;
        const char* state;
    };
    // An empty feeder or a jam leaves the device Idle, with the trouble shown in AdfState alone; a
    // device failure makes it Stopped while the feeder still counts as loaded. The jam comes
    // before page 2, so two pages are delivered first.
    for (const Case& c : {Case{LinkFailure::kFeederEmpty, -1, "ScannerAdfEmpty", 0, "Idle"},
                          Case{std::nullopt, 2, "ScannerAdfJam", 2, "Idle"},
                          Case{std::nullopt, -1, "ScannerAdfLoaded", 3, "Idle"},
                          Case{LinkFailure::kDevice, -1, "ScannerAdfLoaded", 0, "Stopped"}}) {
        Make(60000, [&](ScriptedLink& l) {
            l.failStart = c.failStart;
            l.failAt = c.failAt;
        });
        std::string id;
        // Creating the job succeeds even when Start will throw; the failure shows as a job that
        // ends without pages.
        ASSERT_TRUE(scanner->CreateJob(ScanSettings{}, "a", &id));
        EXPECT_EQ(TakeAll(id).size(), c.pages) << c.adf;
        // Read once, without StatusShows, so the state must already be settled when NextDocument
        // has answered kDone.
        const std::string status = scanner->StatusDocument();
        EXPECT_NE(status.find(std::string("<scan:AdfState>") + c.adf), std::string::npos) << status;
        EXPECT_NE(status.find(std::string("<pwg:State>") + c.state + "</pwg:State>"), std::string::npos) << status;
        // Finish is expected once for each scan, also when Start threw. It must be read before the
        // reset below, which destroys the link.
        EXPECT_EQ(link->finishes.load(), 1);
        scanner.reset();
    }
}

TEST(ServeUuid, StableAndShapedLikeAUuid) {
    EXPECT_EQ(StableUuid("maker\nmodel\n123"), StableUuid("maker\nmodel\n123"));
    EXPECT_NE(StableUuid("maker\nmodel\n123"), StableUuid("maker\nmodel\n124"));
    const std::string u = StableUuid("x");
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[8], '-');
    // In the 8-4-4-4-12 layout, index 14 is the version digit and index 19 the variant, whose top
    // bits 10 leave 8, 9, a or b.
    EXPECT_EQ(u[14], '8');
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
}

}  // namespace
}  // namespace qm::serve
