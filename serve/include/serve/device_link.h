// What the server needs of the scanner: start a feeder scan, take its pages
// one by one, cancel it from another thread, end it. The host layer's
// session stands behind it (host_link.h); tests put their own in its place.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qm::serve {

// Rows top first, (width + 7) / 8 bytes each, leftmost pixel in the most
// significant bit, 1 black, the padding bits 0.
struct ScanPage {
    int width = 0;
    int height = 0;
    int dpi = 0;  // 0: unknown
    std::vector<std::uint8_t> bits;
    std::size_t Stride() const { return (static_cast<std::size_t>(width) + 7) / 8; }
};

enum class LinkFailure {
    kFeederEmpty,  // no sheet in the feeder
    kJam,          // a sheet jammed; the scan is given up
    kCancelled,    // Cancel() stopped it
    kDevice,       // the device or the connection failed
};

class LinkError : public std::runtime_error {
public:
    LinkError(LinkFailure kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
    LinkFailure Kind() const { return kind_; }

private:
    LinkFailure kind_;
};

class DeviceLink {
public:
    virtual ~DeviceLink() = default;
    // Connects and starts scanning the sheets in the feeder. Throws LinkError.
    virtual void Start() = 0;
    // The next page; nullopt after the last. Throws LinkError.
    virtual std::optional<ScanPage> Next() = 0;
    // Asks the scan in progress to stop; safe from any thread.
    virtual void Cancel() = 0;
    // Ends the scan and the connection, whatever state they are in.
    virtual void Finish() noexcept = 0;
};

// Where the server's lines go (one line each, without its newline).
using LogSink = std::function<void(const std::string& line)>;

}  // namespace qm::serve
