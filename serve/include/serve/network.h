// Listening addresses ("127.0.0.1:8090", "[::1]:8090") and client
// networks ("192.168.1.0/24", "fd00::/8").
#pragma once

#include <array>
#include <cstdint>
#include <string>

struct sockaddr;

namespace qm::serve {

// An address as 16 bytes: IPv4 as an IPv4-mapped IPv6 address.
struct Address {
    std::array<std::uint8_t, 16> bytes{};
    bool v4 = false;
    std::string Text() const;
    bool Loopback() const;
    bool Unspecified() const;
};

bool ParseAddress(const std::string& text, Address* out);
// The client address of a connection; false for another family.
bool AddressFrom(const sockaddr* sa, Address* out);

struct ListenAddress {
    Address address;
    std::uint16_t port = 0;
    std::string Text() const;  // 127.0.0.1:8090, [::1]:8090
};
// HOST:PORT, [V6]:PORT; false with `problem` set.
bool ParseListen(const std::string& text, ListenAddress* out, std::string* problem);

struct Network {
    Address base;
    int prefix = 0;  // of the 128 bits (an IPv4 prefix counts from bit 96)
    bool Contains(const Address& a) const;
};
bool ParseNetwork(const std::string& text, Network* out, std::string* problem);

}  // namespace qm::serve
