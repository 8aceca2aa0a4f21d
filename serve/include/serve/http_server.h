// The eSCL resources under /eSCL, served by libmicrohttpd on one or more
// addresses. Every request is answered from the scanner's state; bad input
// (bodies over 64 KiB, malformed or unsupported settings, unknown jobs,
// paths outside /eSCL, over-long request lines and headers) gets a 4xx and
// nothing else.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "serve/device_link.h"
#include "serve/network.h"
#include "serve/scanner.h"

namespace qm::serve {

inline constexpr std::size_t kMaxBody = 64 * 1024;

struct ServerOptions {
    std::vector<ListenAddress> listen;
    std::vector<Network> allow;           // empty: every client
    std::uint32_t documentWaitMs = 2000;  // NextDocument waits this long for a page, then 503
};

class HttpServer {
public:
    HttpServer(Scanner& scanner, ServerOptions options, LogSink log);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Starts listening on every address; false with `problem` set (nothing
    // is left listening then).
    bool Start(std::string* problem);
    void Stop();
    // The ports bound, in the order of the addresses (port 0 given: the
    // one the system chose).
    const std::vector<ListenAddress>& Bound() const { return bound_; }

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    std::vector<ListenAddress> bound_;
};

}  // namespace qm::serve
