/*
 * Reads, prints and compares IP addresses, listen addresses and networks. An address is kept as 16
 * bytes, IPv4 in its IPv6-mapped form with v4 set, so an IPv4 client looks the same whether it
 * arrives on an IPv4 or an IPv6 socket. The parsers write *out only on success.
 */
#include "serve/network.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

namespace qm::serve {

namespace {

constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

void SetV4(const void* four, Address* out) {
    std::memcpy(out->bytes.data(), kMapped, 12);
    std::memcpy(out->bytes.data() + 12, four, 4);
    out->v4 = true;
}

}  // namespace

bool ParseAddress(const std::string& text, Address* out) {
    if (text.size() > 64) return false;
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        SetV4(&v4, out);
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        std::memcpy(out->bytes.data(), &v6, 16);
        // A mapped address written in IPv6 form counts as IPv4 from here on.
        out->v4 = std::memcmp(out->bytes.data(), kMapped, 12) == 0;
        return true;
    }
    return false;
}

bool AddressFrom(const sockaddr* sa, Address* out) {
    if (sa == nullptr) return false;
    if (sa->sa_family == AF_INET) {
        sockaddr_in in{};
        // Copied rather than read through a cast pointer, as sa need not be aligned for the larger
        // struct.
        std::memcpy(&in, sa, sizeof in);
        SetV4(&in.sin_addr, out);
        return true;
    }
    if (sa->sa_family == AF_INET6) {
        sockaddr_in6 in{};
        std::memcpy(&in, sa, sizeof in);
        std::memcpy(out->bytes.data(), &in.sin6_addr, 16);
        out->v4 = std::memcmp(out->bytes.data(), kMapped, 12) == 0;
        return true;
    }
    return false;
}

std::string Address::Text() const {
    char text[INET6_ADDRSTRLEN] = "";
    if (v4) {
        inet_ntop(AF_INET, bytes.data() + 12, text, sizeof text);
    } else {
        inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
    }
    return text;
}

bool Address::Loopback() const {
    // In IPv4 the whole 127 block is loopback, in IPv6 a single address.
    if (v4) return bytes[12] == 127;
    static const std::array<std::uint8_t, 16> kOne = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return bytes == kOne;
}

bool Address::Unspecified() const {
    // For IPv4 the test starts at byte 12, because the mapped prefix before it holds two 0xff
    // bytes.
    for (std::size_t i = v4 ? 12 : 0; i < 16; ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

std::string ListenAddress::Text() const {
    return (address.v4 ? address.Text() : "[" + address.Text() + "]") + ":" + std::to_string(port);
}

bool ParseListen(const std::string& text, ListenAddress* out, std::string* problem) {
    std::string host;
    std::string port;
    if (!text.empty() && text[0] == '[') {
        const std::size_t close = text.find("]:");
        if (close == std::string::npos) {
            *problem = "an IPv6 address is written [ADDRESS]:PORT";
            return false;
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const std::size_t colon = text.rfind(':');
        // Several colons without brackets would leave open where the port begins, so such text is
        // refused.
        if (colon == std::string::npos || text.find(':') != colon) {
            *problem = "an address is written ADDRESS:PORT (IPv6 as [ADDRESS]:PORT)";
            return false;
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    ListenAddress parsed;
    // Brackets are for IPv6 only; a mapped IPv4 address inside them is refused as well.
    if (!ParseAddress(host, &parsed.address) || (text[0] == '[' && parsed.address.v4)) {
        *problem = "not a numeric IP address";
        return false;
    }
    unsigned value = 0;
    const auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // An unsigned from_chars takes no minus sign, so "-1" fails here. Port 0 is allowed and leaves
    // the choice to the system.
    if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || value > 65535) {
        *problem = "the port must be a number from 0 to 65535";
        return false;
    }
    parsed.port = static_cast<std::uint16_t>(value);
    *out = parsed;
    return true;
}

// Compares whole bytes, then the leading bits of one more. With a prefix of 116, bytes 0 to 13
// count in full; at i = 112 take is 4 and the mask is 0xf0, so the upper half of byte 14 counts.
// The next round has a take of -4 and stops.
bool Network::Contains(const Address& a) const {
    if (base.v4 != a.v4) return false;
    const int bits = prefix;
    for (int i = 0; i < 128; i += 8) {
        const int take = std::min(8, bits - i);
        if (take <= 0) break;
        const std::uint8_t mask = static_cast<std::uint8_t>(0xff00u >> take);
        if ((base.bytes[static_cast<std::size_t>(i / 8)] & mask) != (a.bytes[static_cast<std::size_t>(i / 8)] & mask))
            return false;
    }
    return true;
}

bool ParseNetwork(const std::string& text, Network* out, std::string* problem) {
    const std::size_t slash = text.find('/');
    Network parsed;
    // Without a slash, substr keeps the whole text and the prefix stays at full width, so a plain
    // address is a network of one host.
    if (!ParseAddress(text.substr(0, slash), &parsed.base)) {
        *problem = "not a network ADDRESS/PREFIX";
        return false;
    }
    const int width = parsed.base.v4 ? 32 : 128;
    int prefix = width;
    if (slash != std::string::npos) {
        const std::string bits = text.substr(slash + 1);
        const auto [ptr, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
        if (bits.empty() || ec != std::errc() || ptr != bits.data() + bits.size() || prefix < 0 || prefix > width) {
            *problem = "the prefix must be a number from 0 to " + std::to_string(width);
            return false;
        }
    }
    // IPv4 prefixes are counted behind the 96 mapped bits: /20 is stored as 116, and /0 as 96,
    // which matches every IPv4 address.
    parsed.prefix = prefix + (parsed.base.v4 ? 96 : 0);
    *out = parsed;
    return true;
}

}  // namespace qm::serve
