#include "tools/manager/address.h"

#include <arpa/inet.h>

#include <cstdio>

namespace manager {

uint32_t ipv4::value() const {
    return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

ipv4 ipv4::from_value(uint32_t v) {
    return ipv4{{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}};
}

std::optional<ipv4> parse_ipv4(std::string_view text) {
    ipv4 a;
    size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (pos >= text.size() || text[pos] != '.') return std::nullopt;
            ++pos;
        }
        size_t start = pos;
        unsigned v = 0;
        while (pos < text.size() && pos - start < 4 && text[pos] >= '0' && text[pos] <= '9')
            v = v * 10 + unsigned(text[pos++] - '0');
        size_t digits = pos - start;
        if (digits == 0 || digits > 3 || v > 255) return std::nullopt;
        if (digits > 1 && text[start] == '0') return std::nullopt;  // octal to inet_aton
        a.bytes[i] = uint8_t(v);
    }
    if (pos != text.size()) return std::nullopt;
    return a;
}

std::string format_ipv4(const ipv4& a) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]);
    return buf;
}

std::string format_subnet(const subnet& s) {
    return format_ipv4(s.network) + "/" + std::to_string(__builtin_popcount(s.mask.value()));
}

static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<mac_address> parse_mac(std::string_view text) {
    if (text.size() != 17) return std::nullopt;
    mac_address m;
    for (int i = 0; i < 6; ++i) {
        int hi = hex_digit(text[i * 3]), lo = hex_digit(text[i * 3 + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        if (i < 5 && text[i * 3 + 2] != ':') return std::nullopt;
        m.bytes[i] = uint8_t(hi << 4 | lo);
    }
    return m;
}

std::string format_mac(const mac_address& m) {
    char buf[18];
    std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", m.bytes[0], m.bytes[1],
                  m.bytes[2], m.bytes[3], m.bytes[4], m.bytes[5]);
    return buf;
}

std::string format_ipv6(const ipv6& a) {
    char text[INET6_ADDRSTRLEN];
    return inet_ntop(AF_INET6, a.bytes.data(), text, sizeof text) ? text : std::string();
}

std::optional<ipv6> parse_ipv6(std::string_view text) {
    if (text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    std::string z(text);
    ipv6 a;
    if (inet_pton(AF_INET6, z.c_str(), a.bytes.data()) != 1) return std::nullopt;
    return a;
}

}  // namespace manager
