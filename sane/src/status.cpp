/*
 * Looks an error kind up in one table, except a refusal, whose status comes from the device's
 * result word instead. The overload taking an Error unpacks it and calls the other.
 */
#include "status.h"

#include <iterator>

namespace qm::sane {

namespace {

using qm::host::ErrorKind;

// kRefused is not here: its status follows the device's result word.
constexpr qm::host::KindStatus<SANE_Status> kStatuses[] = {
    {ErrorKind::kNoDevice, SANE_STATUS_IO_ERROR},
    {ErrorKind::kNotAnswering, SANE_STATUS_IO_ERROR},
    {ErrorKind::kPortTimeouts, SANE_STATUS_IO_ERROR},
    {ErrorKind::kResources, SANE_STATUS_NO_MEM},
    {ErrorKind::kWriteFailed, SANE_STATUS_IO_ERROR},
    {ErrorKind::kPrinterBusy, SANE_STATUS_DEVICE_BUSY},
    {ErrorKind::kNoReply, SANE_STATUS_IO_ERROR},
    {ErrorKind::kTransferEnded, SANE_STATUS_IO_ERROR},
    {ErrorKind::kWatchdog, SANE_STATUS_IO_ERROR},
    {ErrorKind::kCancelled, SANE_STATUS_CANCELLED},
    {ErrorKind::kFeederEmpty, SANE_STATUS_NO_DOCS},
    {ErrorKind::kPaperJam, SANE_STATUS_JAMMED},
    {ErrorKind::kUndecodedPage, SANE_STATUS_IO_ERROR},
    {ErrorKind::kLocalFile, SANE_STATUS_IO_ERROR},
};
// The one added stands for kRefused. Only counts are compared, so keep exactly one row per kind; a
// kind added to kAllErrorKinds without a row stops the build.
static_assert(std::size(kStatuses) + 1 == std::size(qm::host::kAllErrorKinds), "every kind has its status");

// A device result word the user can act on.
SANE_Status StatusForResult(int word) {
    // Words outside 1 to 6, 0 included, become an I/O error, so a refusal never comes out as
    // SANE_STATUS_GOOD.
    switch (word) {
        case 1:
        case 2:
        case 3:
        case 4: return SANE_STATUS_INVAL;  // no such box, file or page; bad argument
        case 5: return SANE_STATUS_DEVICE_BUSY;
        case 6: return SANE_STATUS_NO_DOCS;
        default: return SANE_STATUS_IO_ERROR;
    }
}

}  // namespace

// `deviceResult` matters for kRefused alone: with word 6 it gives SANE_STATUS_NO_DOCS, as
// kFeederEmpty does.
SANE_Status StatusFor(ErrorKind kind, int deviceResult) {
    if (kind == ErrorKind::kRefused) return StatusForResult(deviceResult);
    return qm::host::StatusForKind(kStatuses, kind, SANE_STATUS_IO_ERROR);
}

SANE_Status StatusFor(const qm::host::Error& error) { return StatusFor(error.Kind(), error.LibraryStatus()); }

}  // namespace qm::sane
