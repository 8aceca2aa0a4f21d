// DNS-SD announcement of the scanner (_uscan._tcp) through the Avahi
// daemon, when one answers; without one the server goes on unannounced.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "serve/device_link.h"

namespace qm::serve {

struct Announcement {
    std::string name;  // the service name; Avahi picks another on a clash
    std::uint16_t port = 0;
    std::map<std::string, std::string> txt;
};

// The TXT records eSCL clients look for.
std::map<std::string, std::string> ScannerTxt(const std::string& model, const std::string& uuid);

class Announcer {
public:
    Announcer();
    ~Announcer();  // withdraws the service
    Announcer(const Announcer&) = delete;
    Announcer& operator=(const Announcer&) = delete;

    // Starts announcing; false (with a line in the log) when no daemon answers.
    bool Start(const Announcement& what, LogSink log);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace qm::serve
