#include "tools/manager/hostname_files.h"

#include <vector>

namespace manager {
namespace {

std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    size_t pos = 0;
    while (pos < line.size()) {
        while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t' || line[pos] == '\r')) ++pos;
        if (pos == line.size()) break;
        size_t end = line.find_first_of(" \t\r", pos);
        if (end == std::string_view::npos) end = line.size();
        out.push_back(line.substr(pos, end - pos));
        pos = end;
    }
    return out;
}

template <typename F>
void for_each_line(std::string_view text, F f) {
    while (!text.empty()) {
        size_t nl = text.find('\n');
        f(text.substr(0, nl));
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    }
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string_view before_comment(std::string_view line) {
    size_t hash = line.find('#');
    return hash == std::string_view::npos ? line : line.substr(0, hash);
}

}  // namespace

std::string host_names::lookup(const ipv4& ip, const std::optional<mac_address>& mac) const {
    if (mac)
        if (auto it = by_mac.find(*mac); it != by_mac.end()) return it->second;
    if (auto it = by_ip.find(ip); it != by_ip.end()) return it->second;
    return {};
}

void host_names::add(const mac_address& mac, std::string_view name) {
    if (acceptable_host_name(name)) by_mac.emplace(mac, std::string(name));
}

void host_names::add(const ipv4& ip, std::string_view name) {
    if (acceptable_host_name(name)) by_ip.emplace(ip, std::string(name));
}

bool acceptable_host_name(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    for (unsigned char c : name)
        if (c <= ' ' || c >= 0x7f) return false;
    return true;
}

std::optional<mac_address> parse_loose_mac(std::string_view text) {
    mac_address m;
    if (text.size() == 12 && text.find(':') == std::string_view::npos) {
        for (int i = 0; i < 6; ++i) {
            int hi = hex_digit(text[2 * i]), lo = hex_digit(text[2 * i + 1]);
            if (hi < 0 || lo < 0) return std::nullopt;
            m.bytes[i] = uint8_t(hi << 4 | lo);
        }
        return m;
    }
    size_t pos = 0;
    for (int i = 0; i < 6; ++i) {
        if (i > 0) {
            if (pos >= text.size() || text[pos] != ':') return std::nullopt;
            ++pos;
        }
        unsigned v = 0;
        size_t start = pos;
        while (pos < text.size() && pos - start < 3 && hex_digit(text[pos]) >= 0)
            v = v << 4 | unsigned(hex_digit(text[pos++]));
        if (pos == start || pos - start > 2) return std::nullopt;
        m.bytes[i] = uint8_t(v);
    }
    if (pos != text.size()) return std::nullopt;
    return m;
}

void parse_ethers(std::string_view text, host_names& into) {
    for_each_line(text, [&](std::string_view line) {
        auto f = fields(before_comment(line));
        if (f.size() < 2) return;
        auto mac = parse_loose_mac(f[0]);
        if (!mac || parse_ipv4(f[1])) return;
        into.add(*mac, f[1]);
    });
}

void parse_dnsmasq_leases(std::string_view text, host_names& into) {
    for_each_line(text, [&](std::string_view line) {
        auto f = fields(line);
        if (f.size() < 4 || f[3] == "*") return;
        auto mac = parse_loose_mac(f[1]);
        auto ip = parse_ipv4(f[2]);
        if (!mac || !ip) return;
        into.add(*mac, f[3]);
        into.add(*ip, f[3]);
    });
}

void parse_odhcpd_leases(std::string_view text, host_names& into) {
    for_each_line(text, [&](std::string_view line) {
        auto f = fields(line);
        if (f.size() >= 9 && f[0] == "#" && f[3] == "ipv4") {
            std::string_view name = f[4], addr = f[8];
            if (name == "-" || name.starts_with("broken\\x20")) return;
            if (addr.ends_with("/32")) addr.remove_suffix(3);
            auto mac = parse_loose_mac(f[2]);
            auto ip = parse_ipv4(addr);
            if (mac) into.add(*mac, name);
            if (ip) into.add(*ip, name);
            return;
        }
        // A hosts line: the address, then its names, the short one last.
        f = fields(before_comment(line));
        if (f.size() < 2) return;
        if (auto ip = parse_ipv4(f[0])) into.add(*ip, f.back());
    });
}

}  // namespace manager
