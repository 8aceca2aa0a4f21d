#include "pipeline/port_thread.h"

#include <chrono>
#include <exception>
#include <thread>

#include "exports/globals.h"
#include "pipeline/hide_dialog.h"

namespace qm {

namespace {
// The port thread's life against ClosePort's release of the connection.
std::mutex g_csLifetime;
bool g_bThreadAlive = false;
bool g_bReleaseOnExit = false;
}  // namespace

bool PortThreadAlive() {
    std::lock_guard lock(g_csLifetime);
    return g_bThreadAlive;
}

void FinishClose() {
    std::lock_guard lock(g_csLifetime);
    if (g_bThreadAlive) {
        g_bReleaseOnExit = true;
        platform::DebugTrace("port thread still running: it releases the connection\n");
        return;
    }
    ReleaseConnection();
}

CPortThread* CPortThread::Start() {
    auto* thread = new CPortThread();
    {
        std::lock_guard lock(g_csLifetime);
        g_bThreadAlive = true;
    }
    try {
        std::thread([thread] { thread->Run(); }).detach();
    } catch (const std::exception& e) {
        {
            std::lock_guard lock(g_csLifetime);
            g_bThreadAlive = false;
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
    m_pDialog = new CHideDialog();
    PublishHideDialog(m_pDialog);
    m_pDialog->OnInitDialog();
    return 1;
}

int CPortThread::ExitInstance() {
    if (m_pDialog != nullptr) {
        m_pDialog->DestroyWindow();
        PublishHideDialog(nullptr);
        delete m_pDialog;
        m_pDialog = nullptr;
    }
    {
        std::lock_guard lock(g_csLifetime);
        g_bThreadAlive = false;
        if (g_bReleaseOnExit) {
            g_bReleaseOnExit = false;
            ReleaseConnection();
        }
    }
    if (HANDLE end = g_hEndEvent.load()) SetEvent(end);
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
