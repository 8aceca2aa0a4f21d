// Windows as message queues: PostMessageA appends, GetMessageTimeout takes the
// oldest message. A full window (10000 messages) or a destroyed one accepts
// nothing; destroying a window wakes its reader.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "handles.h"

namespace qm::platform::detail {
namespace {

// Messages a window holds at most, as a Windows message queue: a post beyond
// fails, and the poster frees what went with it.
constexpr std::size_t kMaxQueuedMessages = 10000;

class Window final : public Object {
public:
    bool Post(const MSG& msg) {
        {
            std::lock_guard lock(mutex_);
            if (destroyed_ || queue_.size() >= kMaxQueuedMessages) {
                return false;
            }
            queue_.push_back(msg);
        }
        changed_.notify_one();
        return true;
    }

    bool Take(MSG* msg, DWORD milliseconds) {
        std::unique_lock lock(mutex_);
        // The wait tests this before it sleeps and after each wakeup, so a message posted earlier
        // is found and a spurious wakeup does no harm.
        auto ready = [this] { return destroyed_ || !queue_.empty(); };
        if (milliseconds == INFINITE) {
            changed_.wait(lock, ready);
        } else {
            changed_.wait_for(lock, std::chrono::milliseconds(milliseconds), ready);
        }
        // A timeout with an empty queue ends here too; msg then stays untouched.
        if (destroyed_ || queue_.empty()) {
            return false;
        }
        *msg = queue_.front();
        queue_.pop_front();
        return true;
    }

    void Destroy() {
        {
            std::lock_guard lock(mutex_);
            destroyed_ = true;
            queue_.clear();
        }
        // Several readers may be waiting, and none of them will get another message.
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<MSG> queue_;
    bool destroyed_ = false;
};

}  // namespace
}  // namespace qm::platform::detail

using qm::platform::detail::Find;
using qm::platform::detail::Window;

namespace qm::platform {

QM_PLATFORM_API HWND CreateMessageWindow() {
    try {
        return detail::AddHandle(std::make_shared<Window>());
    } catch (...) {
        return nullptr;
    }
}

QM_PLATFORM_API bool GetMessageTimeout(HWND hwnd, MSG* msg, DWORD milliseconds) {
    auto window = Find<Window>(hwnd);
    if (!window || msg == nullptr) {
        return false;
    }
    try {
        return window->Take(msg, milliseconds);
    } catch (...) {
        return false;
    }
}

}  // namespace qm::platform

namespace qm::win32 {

QM_PLATFORM_API BOOL PostMessageA(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto window = Find<Window>(hwnd);
    if (!window) {
        return 0;
    }
    try {
        return window->Post(MSG{hwnd, message, wParam, lParam}) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

QM_PLATFORM_API BOOL IsWindow(HWND hwnd) {
    return Find<Window>(hwnd) ? 1 : 0;
}

QM_PLATFORM_API BOOL DestroyWindow(HWND hwnd) {
    auto window = Find<Window>(hwnd);
    if (!window) {
        return 0;
    }
    // A thread that found the window earlier may still hold it; the flag set by Destroy makes its
    // next Post or Take fail.
    qm::platform::detail::RemoveHandle(hwnd);
    window->Destroy();
    return 1;
}

}  // namespace qm::win32
