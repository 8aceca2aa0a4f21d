// The port thread: hosts the poller and runs its 10 ms ticks one after another
// until a quit request, then takes the poller down and sets "End Event".
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace qm {

class CHideDialog;

class CPortThread {
public:
    // Creates the thread object and starts its thread at once. The object
    // deletes itself when its thread ends. Null when no thread can be had.
    static CPortThread* Start();

    // Asks the thread to end once the tick in progress has returned.
    void PostQuit();

    virtual ~CPortThread() = default;
    CPortThread(const CPortThread&) = delete;
    CPortThread& operator=(const CPortThread&) = delete;

private:
    CPortThread() = default;
    void Run();
    int InitInstance();
    int ExitInstance();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_bQuit = false;
    CHideDialog* m_pDialog = nullptr;
};

// Releases the device handle, the port lock and the trace files of the
// connection (ClosePort's release steps); defined with the exports.
void ReleaseConnection();

// Called by ClosePort once its wait for the port thread has ended: releases
// the connection now, or, when the thread still runs (it did not end in time),
// leaves that to the thread, which may still be using the device, the lock
// and the trace files.
void FinishClose();

// True while a port thread of an earlier connection still runs.
bool PortThreadAlive();

}  // namespace qm
