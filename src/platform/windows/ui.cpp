// User interface services on Windows: message boxes (or the host's handler),
// the library's module, and message-only windows for hosts.
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "../message_box_hook.h"
#include "quelmorn/platform.h"

namespace qm::platform {
namespace {

// The module that holds this code: the DLL, or a program the library is
// built into. Its resources hold the string table.
HMODULE OwnModule() {
    HMODULE module = nullptr;
    ::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<const char*>(&OwnModule), &module);
    return module;
}

// Text in the ANSI code page (what LoadStringA gives) as UTF-8.
std::string AnsiToUtf8(const char* text) {
    if (text == nullptr || text[0] == '\0') return {};
    const int wide = ::MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (wide <= 0) return text;
    std::vector<wchar_t> w(static_cast<std::size_t>(wide));
    ::MultiByteToWideChar(CP_ACP, 0, text, -1, w.data(), wide);
    const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return text;
    std::string out(static_cast<std::size_t>(bytes), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, w.data(), -1, out.data(), bytes, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(bytes - 1));
    return out;
}

constexpr const char* kWindowClass = "QuelmornMessageWindow";

// Messages that a message loop other than GetMessageTimeout's dispatched to
// a message window (a program's own loop, where a data source's windows live
// on the program's thread): kept for GetMessageTimeout, in their order,
// instead of reaching DefWindowProc, which would lose them, leak the blocks
// they carry, and destroy the window on WM_CLOSE.
struct Stash {
    std::mutex mutex;
    std::map<HWND, std::deque<MSG>> messages;
};

Stash& Stashed() {
    static Stash* const stash = new Stash;
    return *stash;
}

bool Kept(UINT message) { return message == WM_CLOSE || (message >= WM_USER && message < 0xC000); }

LRESULT CALLBACK MessageWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (Kept(message)) {
        try {
            MSG msg{};
            msg.hwnd = hwnd;
            msg.message = message;
            msg.wParam = wParam;
            msg.lParam = lParam;
            msg.time = ::GetMessageTime();
            Stash& stash = Stashed();
            std::lock_guard lock(stash.mutex);
            stash.messages[hwnd].push_back(msg);
        } catch (...) {
            DebugTrace("a message to a message window was lost\n");
        }
        return 0;
    }
    if (message == WM_NCDESTROY) {
        Stash& stash = Stashed();
        std::lock_guard lock(stash.mutex);
        stash.messages.erase(hwnd);
    }
    return ::DefWindowProcA(hwnd, message, wParam, lParam);
}

bool TakeStashed(HWND hwnd, MSG* msg) {
    Stash& stash = Stashed();
    std::lock_guard lock(stash.mutex);
    auto it = stash.messages.find(hwnd);
    if (it == stash.messages.end() || it->second.empty()) return false;
    *msg = it->second.front();
    it->second.pop_front();
    return true;
}

bool RegisterWindowClass() {
    static const bool registered = [] {
        WNDCLASSA windowClass{};
        windowClass.lpfnWndProc = MessageWindowProc;
        windowClass.hInstance = OwnModule();
        windowClass.lpszClassName = kWindowClass;
        return ::RegisterClassA(&windowClass) != 0 || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
    }();
    return registered;
}

}  // namespace

// The strings live in the module's string table resource (quelmorn.rc), which
// LoadStringA reads in the user's language; the tables given here are those
// texts as the POSIX side registers them, and the handle is the module's own.
QM_PLATFORM_API HMODULE RegisterModule(const std::string&, std::map<UINT, std::string>,
                                       std::map<UINT, std::string>) {
    return OwnModule();
}

// LoadStringA on Windows reads the table of the user's UI language, which the
// system decides (under Wine: LANG). The setting is kept for the platform's
// own use and has no effect on the system's lookup.
QM_PLATFORM_API void SetUserLocale(const std::string&) {}

// A message-only window created on the calling thread, whose messages that
// thread reads with GetMessageTimeout, also those another loop of the thread
// dispatched meanwhile.
QM_PLATFORM_API HWND CreateMessageWindow() {
    if (!RegisterWindowClass()) return nullptr;
    return ::CreateWindowExA(0, kWindowClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, OwnModule(),
                             nullptr);
}

QM_PLATFORM_API bool GetMessageTimeout(HWND hwnd, MSG* msg, DWORD milliseconds) {
    if (msg == nullptr || !::IsWindow(hwnd)) return false;
    const DWORD start = ::GetTickCount();
    for (;;) {
        if (TakeStashed(hwnd, msg)) return true;
        if (::PeekMessageA(msg, hwnd, 0, 0, PM_REMOVE)) return true;
        DWORD left = INFINITE;
        if (milliseconds != INFINITE) {
            const DWORD waited = ::GetTickCount() - start;
            if (waited >= milliseconds) return false;
            left = milliseconds - waited;
        }
        ::MsgWaitForMultipleObjectsEx(0, nullptr, left, QS_POSTMESSAGE, MWMO_INPUTAVAILABLE);
        if (!::IsWindow(hwnd)) return false;
    }
}

}  // namespace qm::platform

namespace qm::win32 {

int MessageBoxA(HWND owner, const char* text, const char* caption, UINT type) {
    try {
        const platform::MessageBoxHandler handler = platform::detail::HostMessageBoxHandler();
        if (handler) {
            return handler(owner, platform::AnsiToUtf8(text), platform::AnsiToUtf8(caption), type);
        }
    } catch (...) {
        return 0;  // as a message box that could not be shown
    }
    return ::MessageBoxA(owner, text, caption, type);
}

}  // namespace qm::win32
