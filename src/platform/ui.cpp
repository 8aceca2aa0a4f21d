// Message boxes, modules and their string tables.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "handles.h"
#include "message_box_hook.h"

namespace qm::platform {
namespace {

// Two string tables behind one module handle. The mutex is the module's own, because LoadStringA
// reaches the object through its handle without holding the name map's lock.
class Module final : public detail::Object {
public:
    Module(std::map<UINT, std::string> strings, std::map<UINT, std::string> japanese)
        : strings_(std::move(strings)), japanese_(std::move(japanese)) {}

    // Both tables change under one lock, so a lookup sees either the old pair or the new pair,
    // never a mix.
    void Replace(std::map<UINT, std::string> strings, std::map<UINT, std::string> japanese) {
        std::lock_guard lock(mutex_);
        strings_ = std::move(strings);
        japanese_ = std::move(japanese);
    }

    // The text in the user's language, else the neutral one.
    bool Find(UINT id, bool japanese, std::string* text) {
        std::lock_guard lock(mutex_);
        // The fallback works per id: one missing from the Japanese table is still looked up in the
        // neutral one. An entry with empty text counts as found and stops the search.
        if (japanese) {
            if (auto it = japanese_.find(id); it != japanese_.end()) {
                *text = it->second;
                return true;
            }
        }
        auto it = strings_.find(id);
        if (it == strings_.end()) {
            return false;
        }
        *text = it->second;
        return true;
    }

private:
    std::mutex mutex_;
    std::map<UINT, std::string> strings_;
    std::map<UINT, std::string> japanese_;
};

struct LocaleSetting {
    std::mutex mutex;
    std::string locale;  // "": from the environment
};

LocaleSetting& UserLocaleSetting() {
    // Allocated once and not deleted, so calls made while static objects are being destroyed at
    // exit still find a live mutex.
    static LocaleSetting* const setting = new LocaleSetting;
    return *setting;
}

// Whether the user reads Japanese: the locale set here, else the first of
// LC_ALL, LC_MESSAGES and LANG that is set, starting with "ja".
bool UserIsJapanese() {
    std::string locale;
    {
        LocaleSetting& setting = UserLocaleSetting();
        std::lock_guard lock(setting.mutex);
        locale = setting.locale;
    }
    // A variable that is set but empty leaves `locale` empty and the search goes on: with
    // LC_ALL="" and LANG="ja_JP.UTF-8", LANG decides.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (!locale.empty()) break;
        if (const char* value = std::getenv(name); value != nullptr) locale = value;
    }
    return locale.rfind("ja", 0) == 0;
}

struct Modules {
    std::mutex mutex;
    std::map<std::string, HMODULE> byName;
};

Modules& ModuleNames() {
    static Modules* const modules = new Modules;
    return *modules;
}

// Length of the longest prefix of `text` not over `limit` bytes that does not
// end inside a UTF-8 sequence.
std::size_t Utf8Cut(const std::string& text, std::size_t limit) {
    if (text.size() <= limit) {
        return text.size();
    }
    std::size_t cut = limit;
    // Reading text[cut] is in range because the text is longer than `limit`. For the bytes 61 E3
    // 81 82 and limit 3, cut steps back over 82 and 81 and stops at E3, giving 1: the whole
    // three-byte character is dropped.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;  // text[cut] continues a character: start that character later
    }
    return cut;
}

}  // namespace

// Registering a name again replaces its strings and keeps its handle.
QM_PLATFORM_API HMODULE RegisterModule(const std::string& name,
                                       std::map<UINT, std::string> strings,
                                       std::map<UINT, std::string> japaneseStrings) {
    Modules& modules = ModuleNames();
    // Held from the lookup to the insertion, so two threads registering the same name cannot each
    // add a handle. Replace takes the module's mutex inside this one; keep that order.
    std::lock_guard lock(modules.mutex);
    auto it = modules.byName.find(name);
    if (it != modules.byName.end()) {
        // When the stored handle no longer leads to a module, the strings are still unmoved and go
        // into a new one below, whose handle replaces the old entry.
        if (auto module = detail::Find<Module>(it->second)) {
            module->Replace(std::move(strings), std::move(japaneseStrings));
            return it->second;
        }
    }
    HMODULE h = detail::AddHandle(std::make_shared<Module>(std::move(strings), std::move(japaneseStrings)));
    if (h != nullptr) {
        modules.byName[name] = h;
    }
    return h;
}

QM_PLATFORM_API void SetUserLocale(const std::string& locale) {
    LocaleSetting& setting = UserLocaleSetting();
    std::lock_guard lock(setting.mutex);
    // Read again at each LoadStringA, so a change applies from the next string loaded; "" returns
    // the choice to the environment.
    setting.locale = locale;
}

}  // namespace qm::platform

namespace qm::win32 {

QM_PLATFORM_API int MessageBoxA(HWND owner, const char* text, const char* caption, UINT type) {
    try {
        const std::string body = text != nullptr ? text : "";
        const std::string title = caption != nullptr ? caption : "";
        const qm::platform::MessageBoxHandler handler = qm::platform::detail::HostMessageBoxHandler();
        if (handler) {
            // An exception thrown by the handler ends in the catch below and gives 0.
            return handler(owner, body, title, type);
        }
        std::fprintf(stderr, "%s: %s\n", title.c_str(), body.c_str());
        // Without a handler the answer is IDOK, whichever buttons `type` asks for.
        return IDOK;
    } catch (...) {
        return 0;  // as a message box that could not be shown
    }
}

QM_PLATFORM_API HMODULE GetModuleHandleA(const char* moduleName) {
    if (moduleName == nullptr) {
        return nullptr;
    }
    try {
        auto& modules = qm::platform::ModuleNames();
        std::lock_guard lock(modules.mutex);
        auto it = modules.byName.find(moduleName);
        return it == modules.byName.end() ? nullptr : it->second;
    } catch (...) {
        return nullptr;
    }
}

QM_PLATFORM_API int LoadStringA(HINSTANCE module, UINT id, char* buffer, int bufferMax) {
    if (buffer == nullptr || bufferMax <= 0) {
        return 0;
    }
    // Done before the lookup, so the caller has a terminated string even when 0 is returned.
    buffer[0] = '\0';
    try {
        auto found = qm::platform::detail::Find<qm::platform::Module>(module);
        std::string text;
        if (!found || !found->Find(id, qm::platform::UserIsJapanese(), &text)) {
            return 0;
        }
        // bufferMax is at least 1 here, so the subtraction cannot wrap. A buffer of 1 gets just
        // the terminating zero and the result is 0, the same as for an id that is not found.
        const std::size_t length =
            qm::platform::Utf8Cut(text, static_cast<std::size_t>(bufferMax) - 1);
        std::memcpy(buffer, text.data(), length);
        buffer[length] = '\0';
        return static_cast<int>(length);
    } catch (...) {
        return 0;
    }
}

}  // namespace qm::win32
