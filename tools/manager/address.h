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

// Dotted quad: four decimal numbers 0..255 without leading zeros.
std::optional<ipv4> parse_ipv4(std::string_view text);
std::string format_ipv4(const ipv4& a);

// Six bytes of two hex digits each (either case), separated by colons.
std::optional<mac_address> parse_mac(std::string_view text);
// Lower case, two digits per byte: the form the module reads and writes.
std::string format_mac(const mac_address& m);

}  // namespace manager
