// The backend's edge: each kind of failure of the host layer and the SANE
// status a frontend gets for it.
#include <gtest/gtest.h>

#include <iterator>

#include "status.h"

namespace {

using qm::host::ErrorKind;

TEST(SaneStatuses, EachErrorKindHasItsStatus) {
    struct Row {
        ErrorKind kind;
        SANE_Status status;
    };
    const Row rows[] = {
        {ErrorKind::kNoDevice, SANE_STATUS_IO_ERROR},
        {ErrorKind::kNotAnswering, SANE_STATUS_IO_ERROR},
        {ErrorKind::kPortTimeouts, SANE_STATUS_IO_ERROR},
        {ErrorKind::kResources, SANE_STATUS_NO_MEM},
        {ErrorKind::kWriteFailed, SANE_STATUS_IO_ERROR},
        {ErrorKind::kPrinterBusy, SANE_STATUS_DEVICE_BUSY},
        {ErrorKind::kNoReply, SANE_STATUS_IO_ERROR},
        {ErrorKind::kRefused, SANE_STATUS_IO_ERROR},  // an unknown result word; see below
        {ErrorKind::kTransferEnded, SANE_STATUS_IO_ERROR},
        {ErrorKind::kWatchdog, SANE_STATUS_IO_ERROR},
        {ErrorKind::kCancelled, SANE_STATUS_CANCELLED},
        {ErrorKind::kFeederEmpty, SANE_STATUS_NO_DOCS},
        {ErrorKind::kPaperJam, SANE_STATUS_JAMMED},
        {ErrorKind::kUndecodedPage, SANE_STATUS_IO_ERROR},
        {ErrorKind::kLocalFile, SANE_STATUS_IO_ERROR},
    };
    // This check is fatal because the loop indexes kAllErrorKinds with the row number. A new kind
    // without a row stops the test here.
    ASSERT_EQ(std::size(rows), std::size(qm::host::kAllErrorKinds)) << "a row for every kind";
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        // Rows must stand in the order of kAllErrorKinds. With the equal sizes above, that pairs
        // each listed kind with exactly one row.
        ASSERT_EQ(rows[i].kind, qm::host::kAllErrorKinds[i]);
        // 99 is the device's result word. It matters for kRefused, where the next test shows that
        // words 1 to 6 choose other statuses. 99 is not one of them, so that row expects the
        // general I/O error.
        const qm::host::Error error(rows[i].kind, "failure", 99);
        EXPECT_EQ(qm::sane::StatusFor(error), rows[i].status) << qm::host::ErrorKindName(rows[i].kind);
    }
}

TEST(SaneStatuses, ARefusalFollowsTheDeviceResultWord) {
    // Words 5 and 6 have a status of their own and 1 to 4 share one. 7 is the first word past them
    // and 0xFFFF the largest 16-bit one, and both must fall back to the I/O error.
    const struct {
        int word;
        SANE_Status status;
    } rows[] = {{1, SANE_STATUS_INVAL},       {2, SANE_STATUS_INVAL},   {3, SANE_STATUS_INVAL},
                {4, SANE_STATUS_INVAL},       {5, SANE_STATUS_DEVICE_BUSY}, {6, SANE_STATUS_NO_DOCS},
                {7, SANE_STATUS_IO_ERROR},    {0xFFFF, SANE_STATUS_IO_ERROR}};
    for (const auto& row : rows)
        EXPECT_EQ(qm::sane::StatusFor(qm::host::Error(ErrorKind::kRefused, "refused", row.word)), row.status)
            << "result word " << row.word;
}

}  // namespace
