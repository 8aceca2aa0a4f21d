// The C edge: whatever is thrown inside an entry point becomes that entry
// point's failure status, with a debug line naming the real cause.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <system_error>

#include "exports/c_edge.h"
#include "quelmorn/quelmorn.h"
#include "support/test_support.h"

namespace qm {
namespace {

// Throws a table of exceptions inside AtCEdge and checks what a C caller would see. Each row pairs
// an entry point and a stored exception with the status that must come back and the exact debug
// line that must be traced. The parameterized test rethrows the row's exception as the entry
// point's body, then looks the line up through the fixture's sandbox. A separate test covers a
// body that returns normally.
struct EdgeCase {
    const char* name;
    EntryPoint entry;
    std::exception_ptr thrown;
    long long status;
    const char* trace;  // the debug line written
};

class CEdgeTest : public ::testing::TestWithParam<EdgeCase> {
protected:
    test::Sandbox sandbox_;
};

TEST_P(CEdgeTest, MapsTheThrowToTheStatusAndTracesTheCause) {
    const EdgeCase& c = GetParam();
    // The exception is rethrown inside the body, so it has to pass through the edge. long long
    // keeps WAIT_FAILED as 4294967295, the number its trace line shows, where a 32-bit int would
    // turn it into -1.
    const long long status = AtCEdge<long long>(c.entry, [&]() -> long long { std::rethrow_exception(c.thrown); });
    EXPECT_EQ(status, c.status);
    EXPECT_TRUE(sandbox_.Traced(c.trace)) << ::testing::PrintToString(sandbox_.Traces());
}

std::exception_ptr Thrown(auto exception) { return std::make_exception_ptr(exception); }

// The number 11 and its wording in the OpenPortNoThread row are what Linux gives for that error.
// The thrown 42 covers a type not derived from std::exception.
INSTANTIATE_TEST_SUITE_P(
    Edge, CEdgeTest,
    ::testing::Values(
        // An allocation failure in OpenPort is no missing device (2).
        EdgeCase{"OpenPortOutOfMemory", EntryPoint::kOpenPort, Thrown(std::bad_alloc()), QM_OPEN_NOT_READY,
                 "OpenPort failed: out of memory (std::bad_alloc); status 1\n"},
        EdgeCase{"OpenPortNoThread", EntryPoint::kOpenPort,
                 Thrown(std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread")),
                 QM_OPEN_NOT_READY, "OpenPort failed: system error 11: thread: Resource temporarily unavailable; status 1\n"},
        EdgeCase{"SendCommandOutOfMemory", EntryPoint::kSendCommand, Thrown(std::bad_alloc()), QM_ERR_WRITE,
                 "SendCommand failed: out of memory (std::bad_alloc); status 1\n"},
        EdgeCase{"SendCommandOther", EntryPoint::kSendCommand, Thrown(std::runtime_error("broken reply")),
                 QM_ERR_WRITE, "SendCommand failed: broken reply; status 1\n"},
        EdgeCase{"WaitForBmpUnknown", EntryPoint::kWaitForBmp, Thrown(42), static_cast<long long>(WAIT_FAILED),
                 "WaitForBmp failed: an exception of unknown type; status 4294967295\n"},
        EdgeCase{"ClosePort", EntryPoint::kClosePort, Thrown(std::bad_alloc()), 0,
                 "ClosePort failed: out of memory (std::bad_alloc); status 0\n"},
        EdgeCase{"Reset", EntryPoint::kReset, Thrown(std::logic_error("state")), 0,
                 "Reset failed: state; status 0\n"},
        EdgeCase{"SetDSWnd", EntryPoint::kSetDSWnd, Thrown(std::bad_alloc()), 0,
                 "SetDSWnd failed: out of memory (std::bad_alloc); status 0\n"}),
    [](const auto& p) { return std::string(p.param.name); });

// A returned failure status must survive too: QM_OPEN_TIMEOUTS differs from the QM_OPEN_NOT_READY
// that a throw in OpenPort gives.
TEST(CEdgeResultTest, ABodyThatReturnsPassesItsResultThrough) {
    EXPECT_EQ(AtCEdge<int>(EntryPoint::kOpenPort, [] { return QM_OPEN_TIMEOUTS; }), QM_OPEN_TIMEOUTS);
}

}  // namespace
}  // namespace qm
