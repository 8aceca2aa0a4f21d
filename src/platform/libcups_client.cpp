// The CUPS client on libcups. The library is loaded with dlopen the first time
// a printer check asks, so that hosts that never write to the device do not
// load it; a machine without libcups simply has no printers to check.
#include <cups/cups.h>
#include <dlfcn.h>

#include <exception>
#include <mutex>
#include <optional>

#include "cups_queues.h"

namespace qm::platform::detail {
namespace {

constexpr const char* kLibCups = "libcups.so.2";
// How often a blocked request looks at its deadline.
constexpr double kTimeoutStepSeconds = 0.05;
// How long a server that let a request time out is left alone.
constexpr std::chrono::seconds kQuietAfterTimeout{3};

// The libcups entry points used, looked up by name.
struct LibCups {
    // True when the library was loaded here; false when the host had it
    // already, whose settings (server, password prompt) are then left alone.
    bool ownLoad = false;
    decltype(&::cupsSetServer) setServer = nullptr;
    decltype(&::cupsSetPasswordCB2) setPasswordCallback = nullptr;
    decltype(&::cupsServer) server = nullptr;
    decltype(&::ippPort) port = nullptr;
    decltype(&::cupsEncryption) encryption = nullptr;
    decltype(&::httpConnect2) connect = nullptr;
    decltype(&::httpSetTimeout) setTimeout = nullptr;
    decltype(&::httpClose) close = nullptr;
    decltype(&::ippNewRequest) newRequest = nullptr;
    decltype(&::ippAddStrings) addStrings = nullptr;
    decltype(&::cupsDoRequest) doRequest = nullptr;
    decltype(&::cupsLastErrorString) lastErrorString = nullptr;
    decltype(&::ippGetStatusCode) statusCode = nullptr;
    decltype(&::ippFirstAttribute) firstAttribute = nullptr;
    decltype(&::ippNextAttribute) nextAttribute = nullptr;
    decltype(&::ippGetName) name = nullptr;
    decltype(&::ippGetGroupTag) groupTag = nullptr;
    decltype(&::ippGetCount) count = nullptr;
    decltype(&::ippGetString) getString = nullptr;
    decltype(&::ippGetInteger) getInteger = nullptr;
    decltype(&::ippDelete) deleteIpp = nullptr;
};

template <typename F>
bool Bind(void* library, const char* symbol, F* out) {
    *out = reinterpret_cast<F>(dlsym(library, symbol));
    return *out != nullptr;
}

// Loads libcups once; null (with `problem` set) when it cannot be had.
const LibCups* LoadLibCups(std::string* problem) {
    static std::once_flag once;
    static LibCups* loaded = nullptr;
    static std::string loadProblem;
    std::call_once(once, [] {
        void* probe = dlopen(kLibCups, RTLD_NOW | RTLD_NOLOAD);
        const bool hostHasIt = probe != nullptr;
        if (probe != nullptr) dlclose(probe);
        void* library = dlopen(kLibCups, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            const char* why = dlerror();
            loadProblem = std::string("cannot load ") + kLibCups + ": " + (why ? why : "?");
            return;
        }
        auto* cups = new LibCups;
        cups->ownLoad = !hostHasIt;
        const bool ok = Bind(library, "cupsSetServer", &cups->setServer) &&
                        Bind(library, "cupsSetPasswordCB2", &cups->setPasswordCallback) &&
                        Bind(library, "cupsServer", &cups->server) &&
                        Bind(library, "ippPort", &cups->port) &&
                        Bind(library, "cupsEncryption", &cups->encryption) &&
                        Bind(library, "httpConnect2", &cups->connect) &&
                        Bind(library, "httpSetTimeout", &cups->setTimeout) &&
                        Bind(library, "httpClose", &cups->close) &&
                        Bind(library, "ippNewRequest", &cups->newRequest) &&
                        Bind(library, "ippAddStrings", &cups->addStrings) &&
                        Bind(library, "cupsDoRequest", &cups->doRequest) &&
                        Bind(library, "cupsLastErrorString", &cups->lastErrorString) &&
                        Bind(library, "ippGetStatusCode", &cups->statusCode) &&
                        Bind(library, "ippFirstAttribute", &cups->firstAttribute) &&
                        Bind(library, "ippNextAttribute", &cups->nextAttribute) &&
                        Bind(library, "ippGetName", &cups->name) &&
                        Bind(library, "ippGetGroupTag", &cups->groupTag) &&
                        Bind(library, "ippGetCount", &cups->count) &&
                        Bind(library, "ippGetString", &cups->getString) &&
                        Bind(library, "ippGetInteger", &cups->getInteger) &&
                        Bind(library, "ippDelete", &cups->deleteIpp);
        if (!ok) {
            // The library stays loaded: it may not be unloaded safely.
            delete cups;
            loadProblem = std::string(kLibCups) + " lacks an entry point";
            return;
        }
        loaded = cups;
    });
    if (loaded == nullptr) *problem = loadProblem;
    return loaded;
}

using SteadyClock = std::chrono::steady_clock;

int MillisecondsLeft(SteadyClock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    return static_cast<int>(std::max<long long>(left.count(), 0));
}

// A check never prompts for a password: a server that wants one gets none.
const char* NoPassword(const char* /*prompt*/, http_t* /*http*/, const char* /*method*/,
                       const char* /*resource*/, void* /*data*/) {
    return nullptr;
}

// Called by libcups each time a wait has lasted a step: go on until the deadline.
int KeepWaiting(http_t* /*http*/, void* deadline) {
    return SteadyClock::now() < *static_cast<SteadyClock::time_point*>(deadline) ? 1 : 0;
}

// The queues of one CUPS-Get-Printers answer.
std::vector<CupsQueue> ReadQueues(const LibCups& cups, ipp_t* response) {
    std::vector<CupsQueue> queues;
    CupsQueue queue;
    bool inPrinter = false;
    auto finish = [&] {
        if (inPrinter && !queue.name.empty()) queues.push_back(queue);
        queue = CupsQueue{};
        inPrinter = false;
    };
    for (ipp_attribute_t* attr = cups.firstAttribute(response); attr != nullptr;
         attr = cups.nextAttribute(response)) {
        const char* name = cups.name(attr);
        if (cups.groupTag(attr) != IPP_TAG_PRINTER || name == nullptr) {
            finish();  // a separator or another group ends a printer
            continue;
        }
        inPrinter = true;
        const std::string key = name;
        const char* text = cups.getString(attr, 0, nullptr);
        if (key == "printer-name" && text != nullptr) {
            queue.name = text;
        } else if (key == "device-uri" && text != nullptr) {
            queue.deviceUri = text;
        } else if (key == "printer-state") {
            queue.state = cups.getInteger(attr, 0);
        } else if (key == "queued-job-count") {
            queue.jobs = cups.getInteger(attr, 0);
        } else if (key == "printer-state-reasons") {
            for (int i = 0; i < cups.count(attr); ++i) {
                if (const char* reason = cups.getString(attr, i, nullptr)) queue.reasons.emplace_back(reason);
            }
        }
    }
    finish();
    return queues;
}

class LibCupsClientImpl final : public CupsClient {
public:
    CupsAnswer Queues(std::chrono::milliseconds budget) override {
        CupsAnswer answer;
        const LibCups* cups = LoadLibCups(&answer.problem);
        if (cups == nullptr) return answer;
        SteadyClock::time_point deadline = SteadyClock::now() + budget;

        if (cups->ownLoad) {
            // libcups keeps these per thread: the server is looked up afresh
            // (CUPS_SERVER, client.conf) and no password is ever asked for.
            cups->setServer(nullptr);
            cups->setPasswordCallback(NoPassword, nullptr);
        }
        const char* server = cups->server();
        const std::string serverName = server != nullptr ? server : "";
        // A check asks twice (the size, then the list): a server that has
        // just let one request time out is not waited for again at once.
        {
            std::lock_guard lock(mutex_);
            if (lastTimeout_ && timedOutServer_ == serverName &&
                SteadyClock::now() - *lastTimeout_ < kQuietAfterTimeout) {
                answer.problem = serverName + " did not answer a moment ago";
                return answer;
            }
        }
        int cancel = 0;
        http_t* http = cups->connect(server, cups->port(), nullptr, AF_UNSPEC, cups->encryption(), 1,
                                     MillisecondsLeft(deadline), &cancel);
        if (http == nullptr) {
            answer.problem = "no server at " + serverName;
            return answer;
        }
        cups->setTimeout(http, kTimeoutStepSeconds, KeepWaiting, &deadline);

        ipp_t* request = cups->newRequest(IPP_OP_CUPS_GET_PRINTERS);
        static const char* const kWanted[] = {"printer-name", "device-uri", "printer-state",
                                              "printer-state-reasons", "queued-job-count"};
        cups->addStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                         static_cast<int>(std::size(kWanted)), nullptr, kWanted);
        ipp_t* response = cups->doRequest(http, request, "/");  // frees the request
        if (response == nullptr) {
            const char* why = cups->lastErrorString();
            if (SteadyClock::now() >= deadline) {
                answer.problem = "no answer from " + serverName + " within the time allowed";
                std::lock_guard lock(mutex_);
                lastTimeout_ = SteadyClock::now();
                timedOutServer_ = serverName;
            } else {
                answer.problem = "request failed: " + std::string(why ? why : "?");
            }
        } else if (cups->statusCode(response) > IPP_STATUS_OK_EVENTS_COMPLETE) {
            if (cups->statusCode(response) == IPP_STATUS_ERROR_NOT_FOUND) {
                answer.queues.emplace();  // a server without queues says "not found"
            } else {
                const char* why = cups->lastErrorString();
                answer.problem = "request refused: " + std::string(why ? why : "?");
            }
        } else {
            try {
                answer.queues = ReadQueues(*cups, response);
            } catch (const std::exception& e) {
                answer.problem = std::string("cannot read the answer: ") + e.what();
            }
        }
        if (response != nullptr) cups->deleteIpp(response);
        cups->close(http);
        return answer;
    }

private:
    std::mutex mutex_;
    std::optional<SteadyClock::time_point> lastTimeout_;
    std::string timedOutServer_;
};

}  // namespace

CupsClient& LibCupsClient() {
    static LibCupsClientImpl* const client = new LibCupsClientImpl;
    return *client;
}

}  // namespace qm::platform::detail
