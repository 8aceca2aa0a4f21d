/*
 * Turns an exception caught at an exported function into that function's status and one trace
 * line. FailureStatus looks the entry point up in kEdge, and Cause rethrows the stored exception
 * to learn its type and message.
 */
#include "exports/c_edge.h"

#include <new>
#include <string>
#include <system_error>

#include "quelmorn/system.h"
#include "quelmorn/quelmorn.h"

namespace qm {

namespace {

struct EdgeEntry {
    EntryPoint entry;
    const char* name;
    long long status;  // as wide as a DWORD on every system (a long is not on Windows)
};

constexpr EdgeEntry kEdge[] = {
    {EntryPoint::kOpenPort, "OpenPort", QM_OPEN_NOT_READY},
    {EntryPoint::kClosePort, "ClosePort", 0},
    {EntryPoint::kReset, "Reset", 0},
    {EntryPoint::kSetDSWnd, "SetDSWnd", 0},
    {EntryPoint::kSendCommand, "SendCommand", QM_ERR_WRITE},
    {EntryPoint::kWaitForBmp, "WaitForBmp", static_cast<long long>(WAIT_FAILED)},
};

std::string Cause(std::exception_ptr failure) {
    try {
        // Rethrowing a null exception_ptr is undefined, so it is tested first. The handlers run
        // from derived to general, since std::exception would also catch the two before it.
        if (failure) std::rethrow_exception(failure);
        return "no exception";
    } catch (const std::bad_alloc& e) {
        return std::string("out of memory (") + e.what() + ")";
    } catch (const std::system_error& e) {
        return "system error " + std::to_string(e.code().value()) + ": " + e.what();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an exception of unknown type";
    }
}

}  // namespace

long long FailureStatus(EntryPoint entry, std::exception_ptr failure) {
    // An entry point without a row in the table would get the first row's name and status.
    const EdgeEntry* found = &kEdge[0];
    for (const EdgeEntry& e : kEdge) {
        if (e.entry == entry) found = &e;
    }
    try {
        const std::string cause = Cause(failure);
        platform::DebugTrace("%s failed: %s; status %lld\n", found->name, cause.c_str(), found->status);
    } catch (...) {
        // Building the cause text can itself run out of memory; this trace needs no string. An
        // exception leaving here would end the process, as AtCEdge is noexcept.
        platform::DebugTrace("%s failed; status %lld\n", found->name, found->status);
    }
    return found->status;
}

}  // namespace qm
