// The CUPS printer source with a fake server: which queue stands for the
// printer on the scanner's port, and what the printer check then reads.
#include <gtest/gtest.h>

#include "cups_queues.h"

namespace {

using namespace qm::platform::detail;
using qm::platform::PrinterEntry;

// Answers with whatever the test put in answer. It also counts the questions and keeps the last
// time budget, so a test can tell that the server was asked, for how long, or not at all.
class FakeCups : public CupsClient {
public:
    CupsAnswer answer;
    int asked = 0;
    std::chrono::milliseconds budget{0};
    CupsAnswer Queues(std::chrono::milliseconds b) override {
        ++asked;
        budget = b;
        return answer;
    }
};

// Builds a queue as the server would report it. The states are the IPP values: 3 is idle, 4 is
// processing and 5 is stopped. "none" is the IPP word for having no state reason.
CupsQueue Queue(const std::string& name, const std::string& uri, int state, int jobs,
                std::vector<std::string> reasons = {"none"}) {
    CupsQueue q;
    q.name = name;
    q.deviceUri = uri;
    q.state = state;
    q.jobs = jobs;
    q.reasons = std::move(reasons);
    return q;
}

constexpr const char* kDeviceId = "MFG:Quelmorn;CMD:PJL;MDL:QM-1;CLS:PRINTER;SN:A1B2;";

// Long and short key names both count, in either letter case, and blanks around keys and values
// are dropped: " mfg : Quelmorn " gives the maker "Quelmorn". A missing serial becomes an empty
// string, but without a maker or a model there is no identity.
TEST(CupsIdentity, FromTheDeviceId) {
    struct Case {
        const char* id;
        std::optional<UsbIdentity> expected;
    };
    const Case cases[] = {
        {kDeviceId, UsbIdentity{"Quelmorn", "QM-1", "A1B2"}},
        {"MANUFACTURER:Quelmorn Ltd;MODEL:QM 1;SERIALNUMBER:77;", UsbIdentity{"Quelmorn Ltd", "QM 1", "77"}},
        {" mfg : Quelmorn ; mdl:QM-1", UsbIdentity{"Quelmorn", "QM-1", ""}},
        {"MFG:Quelmorn;CMD:PJL;", std::nullopt},
        {"MDL:QM-1;", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const auto got = IdentityFromDeviceId(c.id);
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        // Both sides are empty here, and reading through an empty optional would be undefined.
        if (!got) continue;
        EXPECT_EQ(got->maker, c.expected->maker);
        EXPECT_EQ(got->model, c.expected->model);
        EXPECT_EQ(got->serial, c.expected->serial);
    }
}

// The maker is the host part, the model is the path, and the serial is found wherever it stands in
// the query. Escapes are decoded in each of them, so "7%2F7" gives "7/7" and the slash does not
// split anything. Other schemes give no identity, even when their path ends in a maker and a
// model.
TEST(CupsIdentity, FromTheUsbUri) {
    struct Case {
        const char* uri;
        std::optional<UsbIdentity> expected;
    };
    const Case cases[] = {
        {"usb://Quelmorn/QM-1?serial=A1B2&interface=1", UsbIdentity{"Quelmorn", "QM-1", "A1B2"}},
        {"usb://Quelmorn%20Ltd/QM%201?interface=1&serial=7%2F7", UsbIdentity{"Quelmorn Ltd", "QM 1", "7/7"}},
        {"usb://Quelmorn/QM-1", UsbIdentity{"Quelmorn", "QM-1", ""}},
        {"usb://Quelmorn/QM%2", UsbIdentity{"Quelmorn", "QM%2", ""}},  // a broken escape stays
        {"usb://Quelmorn", std::nullopt},
        {"usb:///QM-1", std::nullopt},
        {"file:///dev/null", std::nullopt},
        {"ipp://host/printers/Quelmorn/QM-1", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        const auto got = IdentityFromUsbUri(c.uri);
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (!got) continue;
        EXPECT_EQ(got->maker, c.expected->maker);
        EXPECT_EQ(got->model, c.expected->model);
        EXPECT_EQ(got->serial, c.expected->serial);
    }
}

// The comparison is not symmetric. A device without a serial matches a queue that has one, but a
// device with a serial needs the same serial on the queue. Letter case is ignored, and a maker
// repeated in front of the model is dropped, so "Quelmorn QM-1" equals "QM-1". The model must
// match to its end, which keeps QM-1 and QM-10 apart.
TEST(CupsIdentity, SameDevice) {
    struct Case {
        UsbIdentity device;
        UsbIdentity queue;
        bool same;
    };
    const Case cases[] = {
        {{"Quelmorn", "QM-1", "A1"}, {"Quelmorn", "QM-1", "A1"}, true},
        {{"QUELMORN", "qm-1", "A1"}, {"Quelmorn", "QM-1", "A1"}, true},
        {{"Quelmorn", "Quelmorn QM-1", "A1"}, {"Quelmorn", "QM-1", "A1"}, true},
        {{"Quelmorn", "QM-1", ""}, {"Quelmorn", "QM-1", "A1"}, true},  // the ID has no serial
        {{"Quelmorn", "QM-1", "A1"}, {"Quelmorn", "QM-1", "A2"}, false},
        {{"Quelmorn", "QM-1", "A1"}, {"Quelmorn", "QM-1", ""}, false},
        {{"Quelmorn", "QM-1", "A1"}, {"Quelmorn", "QM-10", "A1"}, false},
        {{"Quelmorn", "QM-1", "A1"}, {"Other", "QM-1", "A1"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device.maker + "/" + c.device.model + "/" + c.device.serial + " vs " + c.queue.model +
                     "/" + c.queue.serial);
        EXPECT_EQ(SameDevice(c.device, c.queue), c.same);
    }
}

// The paused bit comes from the state and the error bit from a reason ending in "-error". The two
// are combined, and a "-warning" reason adds nothing.
TEST(CupsStatus, StoppedIsPausedAndErrorReasonsAddTheErrorBit) {
    EXPECT_EQ(StatusOf(Queue("q", "", 3, 1)), 0u);
    EXPECT_EQ(StatusOf(Queue("q", "", 4, 1)), 0u);
    EXPECT_EQ(StatusOf(Queue("q", "", 5, 1, {"paused"})), PRINTER_STATUS_PAUSED);
    EXPECT_EQ(StatusOf(Queue("q", "", 5, 1, {"paused", "media-empty-error"})),
              PRINTER_STATUS_PAUSED | PRINTER_STATUS_ERROR);
    EXPECT_EQ(StatusOf(Queue("q", "", 4, 1, {"toner-low-warning"})), 0u);
    // The suffix with nothing in front of it names no reason, so it must not set the error bit.
    EXPECT_EQ(StatusOf(Queue("q", "", 3, 0, {"-error"})), 0u);
}

// Joins the trace lines into one string that the tests can search. The sink holds a pointer to the
// fixture, so it has to be removed before the fixture is destroyed.
class CupsSource : public ::testing::Test {
protected:
    void SetUp() override {
        qm::platform::SetDebugSink([this](const std::string& line) { trace_ += line; });
    }
    void TearDown() override { qm::platform::SetDebugSink({}); }

    FakeCups cups_;
    std::string trace_;
};

TEST_F(CupsSource, NamedQueueIsListedOnLpt1WithItsJobsAndState) {
    cups_.answer.queues = {Queue("office", "file:///dev/null", 3, 0),
                           Queue("shared", "socket://10.0.0.9", 5, 4, {"paused"})};
    // The device ID describes a USB printer and the queue is a network one, so only the name can
    // have selected it.
    auto printers = PrintersFromCups(cups_, "shared", kDeviceId);
    ASSERT_EQ(printers.size(), 1u);
    EXPECT_EQ(printers[0].name, "shared");
    EXPECT_EQ(printers[0].port, "LPT1:");
    EXPECT_EQ(printers[0].status, PRINTER_STATUS_PAUSED);
    EXPECT_EQ(printers[0].jobs, 4u);
    // The budget is what bounds the wait for a server that does not answer.
    EXPECT_EQ(cups_.budget, std::chrono::milliseconds(1000));

    // The name is taken as it is, never as a match on the device.
    printers = PrintersFromCups(cups_, "Shared", kDeviceId);
    EXPECT_TRUE(printers.empty());
    EXPECT_NE(trace_.find("no queue Shared"), std::string::npos) << trace_;
}

TEST_F(CupsSource, WithoutANameTheQueueOnTheSameUsbDeviceIsChosen) {
    // The first queue differs from the device by its serial alone, and the second is not on USB.
    // The last two both fit, so their order decides: the result must carry 2 jobs, not 7.
    cups_.answer.queues = {Queue("other", "usb://Quelmorn/QM-1?serial=ZZZZ", 3, 9),
                           Queue("fax", "file:///dev/null", 3, 9),
                           Queue("mine", "usb://Quelmorn/QM-1?serial=A1B2&interface=1", 4, 2),
                           Queue("mine-too", "usb://Quelmorn/QM-1?serial=A1B2", 3, 7)};
    const auto printers = PrintersFromCups(cups_, "", kDeviceId);
    ASSERT_EQ(printers.size(), 1u);
    EXPECT_EQ(printers[0].name, "mine");  // the first that matches
    EXPECT_EQ(printers[0].port, "LPT1:");
    EXPECT_EQ(printers[0].status, 0u);
    EXPECT_EQ(printers[0].jobs, 2u);
}

TEST_F(CupsSource, NoMatchingQueueIsNoPrinter) {
    cups_.answer.queues = {Queue("other", "usb://Quelmorn/QM-1?serial=ZZZZ", 3, 9),
                           Queue("fax", "file:///dev/null", 3, 9)};
    EXPECT_TRUE(PrintersFromCups(cups_, "", kDeviceId).empty());
    EXPECT_NE(trace_.find("no CUPS queue on usb://Quelmorn/QM-1"), std::string::npos) << trace_;
}

TEST_F(CupsSource, ServerThatCannotBeAskedIsNoPrinterWithATraceLine) {
    // A filled problem text marks a server that gave no answer, as opposed to one that has no
    // queues.
    cups_.answer.problem = "no answer from /run/cups/cups.sock within the time allowed";
    EXPECT_TRUE(PrintersFromCups(cups_, "office", kDeviceId).empty());
    EXPECT_NE(trace_.find("CUPS: no answer from /run/cups/cups.sock"), std::string::npos) << trace_;
    // The trace also has to say what is assumed about the printer when nothing could be read.
    EXPECT_NE(trace_.find("not busy"), std::string::npos) << trace_;
}

TEST_F(CupsSource, DeviceWithoutMakerAndModelIsNotLookedFor) {
    cups_.answer.queues = {Queue("any", "usb://Quelmorn/QM-1", 3, 1)};
    EXPECT_TRUE(PrintersFromCups(cups_, "", "").empty());
    EXPECT_TRUE(PrintersFromCups(cups_, "", "CMD:PJL;CLS:PRINTER;").empty());
    // The device ID is judged before the server is asked, so a device without an identity costs no
    // waiting time.
    EXPECT_EQ(cups_.asked, 0);
    EXPECT_NE(trace_.find("no maker and model"), std::string::npos) << trace_;
}

TEST_F(CupsSource, NegativeJobCountReadsAsNone) {
    // The count is reported unsigned. Converted as it stands to 32 bits, -5 would read as
    // 4294967291 waiting jobs.
    cups_.answer.queues = {Queue("office", "", 3, -5)};
    const auto printers = PrintersFromCups(cups_, "office", "");
    ASSERT_EQ(printers.size(), 1u);
    EXPECT_EQ(printers[0].jobs, 0u);
}

}  // namespace
