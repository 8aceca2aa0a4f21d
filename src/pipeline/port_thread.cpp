/*
 * Runs the poller on a detached thread whose object deletes itself, and settles which side
 * releases the connection at close. Run creates the poller, ticks it until PostQuit raises the
 * quit flag, then takes it down through ExitInstance. FinishClose and ExitInstance both work on
 * bAlive and bReleaseOnExit under the connection's thread lock, so whichever comes second does the
 * release.
 */
#include "pipeline/port_thread.h"

#include <chrono>
#include <exception>
#include <thread>

#include <mutex>

#include "pipeline/hide_dialog.h"

namespace qm {

bool PortThreadAlive(ConnectionState& connection) {
    std::lock_guard lock(connection.thread.lock);
    return connection.thread.bAlive;
}

void FinishClose(ConnectionState& connection) {
    std::lock_guard lock(connection.thread.lock);
    if (connection.thread.bAlive) {
        connection.thread.bReleaseOnExit = true;
        platform::DebugTrace("port thread still running: it releases the connection\n");
        return;
    }
    connection.Release();
}

CPortThread* CPortThread::Start(ConnectionState& connection) {
    auto* thread = new CPortThread(connection);
    {
        std::lock_guard lock(connection.thread.lock);
        // Set before the thread exists; set afterwards, it could overwrite the false of a thread
        // that had already ended.
        connection.thread.bAlive = true;
    }
    try {
        std::thread([thread] { thread->Run(); }).detach();
    } catch (const std::exception& e) {
        {
            std::lock_guard lock(connection.thread.lock);
            connection.thread.bAlive = false;
        }
        platform::DebugTrace("port thread not started: %s\n", e.what());
        delete thread;
        return nullptr;
    }
    return thread;
}

void CPortThread::PostQuit() {
    std::lock_guard lock(m_mutex);
    m_bQuit = true;
    m_wake.notify_all();
}

int CPortThread::InitInstance() {
    m_pDialog = new CHideDialog(m_connection);
    PublishHideDialog(m_connection, m_pDialog);
    m_pDialog->OnInitDialog();
    return 1;
}

int CPortThread::ExitInstance() {
    if (m_pDialog != nullptr) {
        m_pDialog->DestroyWindow();
        // Unpublished before the delete, so the watchdog is not left pointing at a freed poller.
        PublishHideDialog(m_connection, nullptr);
        delete m_pDialog;
        m_pDialog = nullptr;
    }
    {
        std::lock_guard lock(m_connection.thread.lock);
        m_connection.thread.bAlive = false;
        if (m_connection.thread.bReleaseOnExit) {
            m_connection.thread.bReleaseOnExit = false;
            m_connection.Release();
        }
    }
    // Signalled after bAlive is cleared, so a closer woken by it finds the thread finished.
    if (HANDLE end = m_connection.hEndEvent.load()) SetEvent(end);
    return 0;
}

void CPortThread::Run() {
    try {
        InitInstance();
        using Clock = std::chrono::steady_clock;
        const auto period = std::chrono::milliseconds(kPollPeriodMs);
        auto next = Clock::now() + period;
        std::unique_lock lock(m_mutex);
        for (;;) {
            // The flag is tested before blocking, so an early PostQuit is not lost. The mutex is
            // free during the tick, so PostQuit need not wait for a long one.
            if (m_wake.wait_until(lock, next, [this] { return m_bQuit; })) break;
            lock.unlock();
            try {
                m_pDialog->OnTimer(kPollTimerId);
            } catch (const std::exception& e) {
                platform::DebugTrace("tick failed: %s\n", e.what());
            }
            lock.lock();
            // A window timer keeps at most one tick pending: ticks missed
            // during a long tick are not made up.
            next += period;
            const auto now = Clock::now();
            // A tick due at 100 ms that ends at 135 moves next to 110, then to 135: one tick
            // follows at once, the one after at 145.
            if (next < now) next = now;
        }
    } catch (const std::exception& e) {
        platform::DebugTrace("port thread: %s\n", e.what());
    }
    try {
        ExitInstance();
    } catch (...) {
        platform::DebugTrace("port thread: exit failed\n");
    }
    delete this;
}

}  // namespace qm
