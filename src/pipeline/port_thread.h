// The port thread: hosts the poller and runs its 10 ms ticks one after another
// until a quit request, then takes the poller down and sets "End Event".
#pragma once

#include <condition_variable>

#include "base/connection_state.h"
#include "base/lock_order.h"

namespace qm {

class CHideDialog;

class CPortThread {
public:
    // Creates the thread object for the connection and starts its thread at
    // once. The object deletes itself when its thread ends. Null when no
    // thread can be had.
    static CPortThread* Start(ConnectionState& connection);

    // Asks the thread to end once the tick in progress has returned.
    void PostQuit();

    virtual ~CPortThread() = default;
    CPortThread(const CPortThread&) = delete;
    CPortThread& operator=(const CPortThread&) = delete;

private:
    explicit CPortThread(ConnectionState& connection) : m_connection(connection) {}
    void Run();
    int InitInstance();
    int ExitInstance();

    ConnectionState& m_connection;
    OrderedMutex m_mutex{LockLevel::kThreadQuit, "port thread quit"};
    std::condition_variable_any m_wake;
    bool m_bQuit = false;
    CHideDialog* m_pDialog = nullptr;
};

// Called by ClosePort once its wait for the port thread has ended: releases
// the connection now, or, when the thread still runs (it did not end in time),
// leaves that to the thread, which may still be using the device, the lock
// and the trace files.
void FinishClose(ConnectionState& connection);

// True while a port thread of an earlier connection still runs.
bool PortThreadAlive(ConnectionState& connection);

}  // namespace qm
