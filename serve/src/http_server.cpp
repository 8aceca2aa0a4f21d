/*
 * Serves the eSCL resources over HTTP with libmicrohttpd, one daemon for each listen address. The
 * library calls Handle several times for a request: with the headers, with pieces of the body, and
 * once more for the answer. A Request kept in *context carries the state between these calls until
 * Completed deletes it. Serve filters by network and body size, Route picks the resource, and
 * Scanner does the work on jobs. Connections run on their own threads, so calls into Scanner can
 * overlap.
 */
#include "serve/http_server.h"

#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <string_view>

namespace qm::serve {

namespace {

constexpr std::string_view kJobsPrefix = "/eSCL/ScanJobs/";

// What a request carries from one call of the handler to the next, and to
// its completion.
struct Request {
    std::string client;  // its address
    std::string body;
    bool tooBig = false;
    bool answered = false;
    std::string jobId;           // a document being sent
    // 0 means that no document was handed out and Completed has nothing to report.
    std::uint64_t ticket = 0;
};

// Accepts exactly 32 lowercase hex digits, so other text from the URL does not reach the scanner
// as a job id.
bool JobIdShape(std::string_view id) {
    if (id.size() != 32) return false;
    for (const char c : id) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

MHD_Result Send(MHD_Connection* connection, unsigned status, const std::string& body, const char* type,
                const char* headerName = nullptr, const std::string& headerValue = {}) {
    // The body is often a temporary that dies when the caller returns, while the library sends it
    // later; hence the copy.
    MHD_Response* response = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                             MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    if (type != nullptr) MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    if (headerName != nullptr) MHD_add_response_header(response, headerName, headerValue.c_str());
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
    const MHD_Result result = MHD_queue_response(connection, status, response);
    // Gives up only the reference held here; a queued response keeps its own until it has been
    // sent.
    MHD_destroy_response(response);
    return result;
}

MHD_Result Text(MHD_Connection* connection, unsigned status, const std::string& text) {
    return Send(connection, status, text + "\n", "text/plain; charset=utf-8");
}

MHD_Result Xml(MHD_Connection* connection, const std::string& xml) {
    return Send(connection, MHD_HTTP_OK, xml, "text/xml; charset=utf-8");
}

}  // namespace

struct HttpServer::Impl {
    Scanner& scanner;
    ServerOptions options;
    LogSink log;
    std::vector<MHD_Daemon*> daemons;

    // The library is C, so an exception must not leave this function. MHD_NO makes it drop the
    // connection without an answer.
    static MHD_Result Handle(void* cls, MHD_Connection* connection, const char* url, const char* method,
                             const char* /*version*/, const char* upload, std::size_t* uploadSize, void** context) {
        auto* self = static_cast<Impl*>(cls);
        try {
            return self->Serve(connection, url, method, upload, uploadSize, context);
        } catch (const std::exception& e) {
            if (self->log) self->log(std::string("request failed: ") + e.what());
        } catch (...) {
        }
        return MHD_NO;  // the connection is closed
    }

    // Runs when a request has ended, well or badly, and frees it. If a document was handed out,
    // the scanner learns by its ticket whether the answer was completed.
    static void Completed(void* cls, MHD_Connection* /*connection*/, void** context,
                          MHD_RequestTerminationCode code) {
        auto* self = static_cast<Impl*>(cls);
        auto* request = static_cast<Request*>(*context);
        *context = nullptr;
        if (request == nullptr) return;
        try {
            if (request->ticket != 0)
                self->scanner.Delivered(request->jobId, request->ticket, code == MHD_REQUEST_TERMINATED_COMPLETED_OK);
        } catch (...) {
        }
        delete request;
    }

    // An empty allow list admits everyone. With a list, one matching network is enough, and a peer
    // whose address cannot be read is refused.
    bool Allowed(MHD_Connection* connection, std::string* client) {
        const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        Address address;
        if (info == nullptr || !AddressFrom(info->client_addr, &address)) {
            *client = "?";
            return options.allow.empty();
        }
        *client = address.Text();
        if (options.allow.empty()) return true;
        for (const Network& network : options.allow) {
            if (network.Contains(address)) return true;
        }
        return false;
    }

    MHD_Result Serve(MHD_Connection* connection, const char* url, const char* method, const char* upload,
                     std::size_t* uploadSize, void** context) {
        auto* request = static_cast<Request*>(*context);
        if (request == nullptr) {
            request = new Request;
            *context = request;
            // A client of another network, and a body announced too large,
            // are refused before the body is read.
            if (!Allowed(connection, &request->client)) {
                request->answered = true;
                return Text(connection, MHD_HTTP_FORBIDDEN, "this network is not allowed");
            }
            const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                             MHD_HTTP_HEADER_CONTENT_LENGTH);
            // A length of more than 12 characters is refused without conversion; a shorter one
            // fits 64 bits. A body sent without this header is caught by the running sum as it
            // arrives.
            if (length != nullptr && (std::strlen(length) > 12 || std::strtoull(length, nullptr, 10) > kMaxBody)) {
                request->answered = true;
                return Text(connection, MHD_HTTP_CONTENT_TOO_LARGE, "the body is over 64 KiB");
            }
            // MHD_YES without a queued response asks the library to go on with the body.
            return MHD_YES;
        }
        // Setting the size to 0 tells the library that the piece was consumed. Once the sum passes
        // the limit, the collected text is dropped and later pieces are swallowed, so the 413 goes
        // out after the body has ended.
        if (*uploadSize != 0) {
            if (!request->tooBig && request->body.size() + *uploadSize <= kMaxBody) {
                request->body.append(upload, *uploadSize);
            } else {
                request->tooBig = true;
                request->body.clear();
            }
            *uploadSize = 0;
            return MHD_YES;
        }
        // A request refused on the first call already has its response, and a second must not be
        // queued.
        if (request->answered) return MHD_YES;
        request->answered = true;
        if (request->tooBig) return Text(connection, MHD_HTTP_CONTENT_TOO_LARGE, "the body is over 64 KiB");
        return Route(connection, url, method, request->client, request);
    }

    // HEAD takes the same path as GET, since the library leaves out the body by itself. A wrong
    // method gets 405 and an unknown path 404.
    MHD_Result Route(MHD_Connection* connection, std::string_view url, std::string_view method,
                     const std::string& client, Request* request) {
        const bool get = method == "GET" || method == "HEAD";
        if (url == "/eSCL/ScannerCapabilities") {
            if (!get) return Text(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "GET only");
            return Xml(connection, CapabilitiesXml(scanner.Device()));
        }
        if (url == "/eSCL/ScannerStatus") {
            if (!get) return Text(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "GET only");
            return Xml(connection, scanner.StatusDocument());
        }
        if (url == "/eSCL/ScanJobs" || url == "/eSCL/ScanJobs/") {
            if (method != "POST") return Text(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "POST only");
            return CreateJob(connection, client, request->body);
        }
        if (url.substr(0, kJobsPrefix.size()) != kJobsPrefix) return Text(connection, MHD_HTTP_NOT_FOUND, "no such resource");
        std::string_view rest = url.substr(kJobsPrefix.size());
        const std::size_t slash = rest.find('/');
        // Splits ID/NextDocument at the slash. Without a slash, find gives npos, id takes all of
        // rest and what stays empty; a bare slash after the id ends the same way.
        const std::string_view id = rest.substr(0, slash);
        const std::string_view what = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (!JobIdShape(id)) return Text(connection, MHD_HTTP_NOT_FOUND, "no such job");
        const std::string jobId(id);
        if (what.empty()) {
            if (method != "DELETE") return Text(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "DELETE only");
            if (!scanner.CancelJob(jobId)) return Text(connection, MHD_HTTP_NOT_FOUND, "no such job");
            return Send(connection, MHD_HTTP_OK, "", nullptr);
        }
        if (!get) return Text(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "GET only");
        if (what == "NextDocument") return NextDocument(connection, jobId, request);
        if (what == "ScanImageInfo") {
            ImageInfo info;
            if (!scanner.LastImageInfo(jobId, &info)) return Text(connection, MHD_HTTP_NOT_FOUND, "no such job");
            return Xml(connection, ImageInfoXml(info));
        }
        return Text(connection, MHD_HTTP_NOT_FOUND, "no such resource");
    }

    // Refused settings keep the status chosen by the parser, 400 or 409. A busy scanner gives 503
    // with a hint to retry in 5 seconds, and success gives 201 with the new job's path in
    // Location.
    MHD_Result CreateJob(MHD_Connection* connection, const std::string& client, const std::string& body) {
        ScanSettings settings;
        const SettingsProblem problem = ParseScanSettings(body, scanner.Device(), &settings);
        if (problem.httpStatus != 0) {
            if (log) log("refused scan settings from " + client + ": " + problem.text);
            return Text(connection, static_cast<unsigned>(problem.httpStatus), problem.text);
        }
        std::string id;
        if (!scanner.CreateJob(settings, client, &id))
            return Send(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "the scanner is busy with another job\n",
                        "text/plain; charset=utf-8", MHD_HTTP_HEADER_RETRY_AFTER, "5");
        return Send(connection, MHD_HTTP_CREATED, "", nullptr, MHD_HTTP_HEADER_LOCATION, "/eSCL/ScanJobs/" + id);
    }

    // The scanner may hold this call for up to options.documentWaitMs. A page that is not ready
    // gives 503, to be asked for again after a second, while 404 also marks the end of the pages.
    MHD_Result NextDocument(MHD_Connection* connection, const std::string& id, Request* request) {
        Document doc;
        std::uint64_t ticket = 0;
        switch (scanner.NextDocument(id, options.documentWaitMs, &doc, &ticket)) {
            case Scanner::Fetch::kUnknown: return Text(connection, MHD_HTTP_NOT_FOUND, "no such job");
            case Scanner::Fetch::kDone: return Text(connection, MHD_HTTP_NOT_FOUND, "no more pages");
            case Scanner::Fetch::kNotYet:
                return Send(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "the page is not ready yet\n",
                            "text/plain; charset=utf-8", MHD_HTTP_HEADER_RETRY_AFTER, "1");
            case Scanner::Fetch::kDocument: break;
        }
        // Noted before sending, so that Completed can report the ticket even if the response is
        // not queued.
        request->jobId = id;
        request->ticket = ticket;
        return Send(connection, MHD_HTTP_OK, doc.bytes, FormatMime(doc.format));
    }
};

// Impl keeps a reference to scanner, which therefore has to outlive the server.
HttpServer::HttpServer(Scanner& scanner, ServerOptions options, LogSink log)
    : impl_(std::make_unique<Impl>(Impl{scanner, std::move(options), std::move(log), {}})) {}

// The daemons hold a raw pointer to impl_ and must be stopped before it is freed.
HttpServer::~HttpServer() { Stop(); }

// Starts all listen addresses or none: the first failure stops the daemons already running and
// returns false with the reason in *problem.
bool HttpServer::Start(std::string* problem) {
    bound_.clear();
    for (const ListenAddress& listen : impl_->options.listen) {
        // Both structs live outside the branches because address points into one of them until the
        // daemon has started.
        sockaddr_in v4{};
        sockaddr_in6 v6{};
        const sockaddr* address = nullptr;
        unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD;
        if (listen.address.v4) {
            v4.sin_family = AF_INET;
            v4.sin_port = htons(listen.port);
            std::memcpy(&v4.sin_addr, listen.address.bytes.data() + 12, 4);
            address = reinterpret_cast<const sockaddr*>(&v4);
        } else {
            v6.sin6_family = AF_INET6;
            v6.sin6_port = htons(listen.port);
            std::memcpy(&v6.sin6_addr, listen.address.bytes.data(), 16);
            address = reinterpret_cast<const sockaddr*>(&v6);
            flags |= MHD_USE_IPv6;
        }
        // A failed start may leave errno alone; clearing it keeps an older error out of the
        // message.
        errno = 0;
        MHD_Daemon* daemon = MHD_start_daemon(
            flags, listen.port, nullptr, nullptr, &Impl::Handle, impl_.get(), MHD_OPTION_SOCK_ADDR, address,
            MHD_OPTION_NOTIFY_COMPLETED, &Impl::Completed, impl_.get(), MHD_OPTION_CONNECTION_LIMIT, 32u,
            MHD_OPTION_PER_IP_CONNECTION_LIMIT, 16u, MHD_OPTION_CONNECTION_TIMEOUT, 30u,
            // Request line and headers must fit this; longer ones get 414 or 431.
            MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<std::size_t>(16 * 1024), MHD_OPTION_END);
        if (daemon == nullptr) {
            const int error = errno;
            *problem = "cannot listen on " + listen.Text() + (error != 0 ? std::string(": ") + std::strerror(error) : "");
            Stop();
            return false;
        }
        impl_->daemons.push_back(daemon);
        // For port 0 the system picks a free port, and bound_ records the one actually in use.
        ListenAddress bound = listen;
        if (const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT); info != nullptr)
            bound.port = info->port;
        bound_.push_back(bound);
    }
    return true;
}

// Stopping waits for the daemon's threads, so a handler still inside Scanner::NextDocument delays
// it. The emptied list makes a second call do nothing.
void HttpServer::Stop() {
    for (MHD_Daemon* daemon : impl_->daemons) MHD_stop_daemon(daemon);
    impl_->daemons.clear();
}

}  // namespace qm::serve
