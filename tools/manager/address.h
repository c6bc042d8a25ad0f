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

// Six bytes of two hex digits each (either case), separated by colons.
std::optional<mac_address> parse_mac(std::string_view text);
// Lower case, two digits per byte: the form the module reads and writes.
std::string format_mac(const mac_address& m);

}  // namespace manager
