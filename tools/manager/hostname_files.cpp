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

namespace {

// The length of the UTF-8 sequence at the start of `s` that encodes one
// printable character (no C1 control, no surrogate, no overlong form); 0
// when there is none.
size_t utf8_character(std::string_view s) {
    auto byte = [&](size_t i) { return i < s.size() ? uint8_t(s[i]) : uint8_t(0); };
    auto cont = [&](size_t i, uint8_t lo = 0x80, uint8_t hi = 0xbf) { return byte(i) >= lo && byte(i) <= hi; };
    const uint8_t b = byte(0);
    if (b == 0xc2) return cont(1, 0xa0) ? 2 : 0;  // past the C1 controls
    if (b >= 0xc3 && b <= 0xdf) return cont(1) ? 2 : 0;
    if (b == 0xe0) return cont(1, 0xa0) && cont(2) ? 3 : 0;
    if (b == 0xed) return cont(1, 0x80, 0x9f) && cont(2) ? 3 : 0;
    if (b >= 0xe1 && b <= 0xef) return cont(1) && cont(2) ? 3 : 0;
    if (b == 0xf0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (b >= 0xf1 && b <= 0xf3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (b == 0xf4) return cont(1, 0x80, 0x8f) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

}  // namespace

std::optional<std::string> shown_host_name(std::string_view name, name_origin origin, std::string* why) {
    if (name.empty() || name.size() > 253) {
        if (why) *why = name.empty() ? "empty" : "longer than 253 bytes";
        return std::nullopt;
    }
    std::string shown;
    for (size_t i = 0; i < name.size();) {
        const uint8_t c = uint8_t(name[i]);
        if (c > ' ' && c < 0x7f) {
            shown += char(c);
            ++i;
            continue;
        }
        if (size_t n = origin == name_origin::admin ? utf8_character(name.substr(i)) : 0) {
            shown.append(name.substr(i, n));
            i += n;
            continue;
        }
        static constexpr char kHex[] = "0123456789abcdef";
        shown += "\\x";
        shown += kHex[c >> 4];
        shown += kHex[c & 15];
        ++i;
    }
    return shown;
}

template <typename Key>
static void add_name(std::map<Key, std::string>& table, std::vector<std::string>& refused, const Key& key,
                     const std::string& key_text, std::string_view name, name_origin origin) {
    if (table.contains(key)) return;
    std::string why;
    if (auto shown = shown_host_name(name, origin, &why)) {
        table.emplace(key, std::move(*shown));
        return;
    }
    std::string start = shown_host_name(name.substr(0, 40), origin).value_or("");
    refused.push_back("name \"" + start + (name.size() > 40 ? "\"..." : "\"") + " of " + key_text + ": " + why);
}

void host_names::add(const mac_address& mac, std::string_view name, name_origin origin) {
    add_name(by_mac, refused, mac, format_mac(mac), name, origin);
}

void host_names::add(const ipv4& ip, std::string_view name, name_origin origin) {
    add_name(by_ip, refused, ip, format_ipv4(ip), name, origin);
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
        into.add(*mac, f[1], name_origin::admin);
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
