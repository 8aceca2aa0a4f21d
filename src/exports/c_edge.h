// The C edge: no exception crosses an exported function. Whatever one throws
// inside is turned into that entry point's failure status here, in one place,
// with a debug trace line naming the real cause.
#pragma once

#include <exception>

namespace qm {

enum class EntryPoint { kOpenPort, kClosePort, kReset, kSetDSWnd, kSendCommand, kWaitForBmp };

// The status an entry point reports when `failure` ended it, after tracing
// "<entry point> failed: <cause>; status <n>". The statuses:
//   OpenPort     QM_OPEN_NOT_READY: the connection could not be set up (an
//                allocation failure never reads as a missing device);
//   SendCommand  QM_ERR_WRITE;
//   WaitForBmp   WAIT_FAILED;
//   the others   none (0; they return nothing).
long long FailureStatus(EntryPoint entry, std::exception_ptr failure);

// Runs body; its result, or FailureStatus for what it threw.
template <class Result, class Body>
Result AtCEdge(EntryPoint entry, Body body) noexcept {
    try {
        return body();
    } catch (...) {
        return static_cast<Result>(FailureStatus(entry, std::current_exception()));
    }
}

}  // namespace qm
