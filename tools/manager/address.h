// IPv4 and link-layer addresses as the module's protocol carries them.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace manager {

// An IPv4 address as its four bytes in network order, the way it travels.
struct ipv4 {
    std::array<uint8_t, 4> bytes{};

    // a.b.c.d as the number 0xaabbccdd, for prefix and order arithmetic.
    uint32_t value() const;
    static ipv4 from_value(uint32_t v);
    auto operator<=>(const ipv4&) const = default;
};

// An IPv6 address as its sixteen bytes in network order.
struct ipv6 {
    std::array<uint8_t, 16> bytes{};
    auto operator<=>(const ipv6&) const = default;
};

struct mac_address {
    std::array<uint8_t, 6> bytes{};
    auto operator<=>(const mac_address&) const = default;
};

// A LAN subnet as the gateway command sets it: the network address and
// its mask, which has no bits outside the prefix.
struct subnet {
    ipv4 network;
    ipv4 mask;

    bool contains(const ipv4& a) const { return (a.value() & mask.value()) == network.value(); }
    // The last address of the subnet.
    ipv4 last() const { return ipv4::from_value(network.value() | ~mask.value()); }
    bool operator==(const subnet&) const = default;
};

// NETWORK/PREFIX, such as 192.168.1.0/24.
std::string format_subnet(const subnet& s);

// Dotted quad: four decimal numbers 0..255 without leading zeros.
std::optional<ipv4> parse_ipv4(std::string_view text);
std::string format_ipv4(const ipv4& a);

// The shortest form of RFC 5952 (2001:db8::1); parse takes any form inet_pton does.
std::string format_ipv6(const ipv6& a);
std::optional<ipv6> parse_ipv6(std::string_view text);

// Six bytes of two hex digits each (either case), separated by colons.
std::optional<mac_address> parse_mac(std::string_view text);
// Lower case, two digits per byte: the form the module reads and writes.
std::string format_mac(const mac_address& m);

}  // namespace manager
