#include "tools/bwctl/arguments.h"

#include <array>
#include <charconv>

namespace bwctl {
namespace {

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

manager::ipv4 address_or_throw(std::string_view text) {
    auto a = manager::parse_ipv4(text);
    if (!a) throw usage_error("invalid address " + quoted(text));
    return *a;
}

manager::mac_address mac_or_throw(std::string_view text) {
    auto m = manager::parse_mac(text);
    if (!m)
        throw usage_error("invalid MAC address " + quoted(text) +
                          ": expected six hex bytes such as 02:00:00:00:00:05");
    return *m;
}

struct unit {
    std::string_view name;
    uint64_t bytes;
};

constexpr uint64_t kKi = 1024, kK = 1000;
constexpr std::array<unit, 14> kUnits{{
    {"", 1},
    {"B", 1},
    {"K", kKi},
    {"KiB", kKi},
    {"M", kKi * kKi},
    {"MiB", kKi * kKi},
    {"G", kKi * kKi * kKi},
    {"GiB", kKi * kKi * kKi},
    {"T", kKi * kKi * kKi * kKi},
    {"TiB", kKi * kKi * kKi * kKi},
    {"kB", kK},
    {"MB", kK * kK},
    {"GB", kK * kK * kK},
    {"TB", kK * kK * kK * kK},
}};

const unit* find_unit(std::string_view name) {
    for (const auto& u : kUnits)
        if (u.name == name) return &u;
    return nullptr;
}

}  // namespace

subnet parse_cidr(std::string_view text) {
    size_t slash = text.find('/');
    if (slash == std::string_view::npos)
        throw usage_error(quoted(text) + " has no prefix length: write NETWORK/PREFIX, such as 192.168.1.0/24");
    std::string_view addr = text.substr(0, slash), prefix_text = text.substr(slash + 1);
    auto a = manager::parse_ipv4(addr);
    if (!a) throw usage_error("invalid address " + quoted(addr) + " in " + quoted(text));
    unsigned prefix = 0;
    auto [p, ec] = std::from_chars(prefix_text.data(), prefix_text.data() + prefix_text.size(), prefix);
    if (prefix_text.empty() || ec != std::errc() || p != prefix_text.data() + prefix_text.size() ||
        prefix > 32)
        throw usage_error("invalid prefix length " + quoted(prefix_text) + " in " + quoted(text) +
                          ": expected 0 to 32");
    uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
    if ((a->value() & ~mask) != 0)
        throw usage_error(std::string(text) + " has host bits set; did you mean " +
                          manager::format_ipv4(manager::ipv4::from_value(a->value() & mask)) + "/" +
                          std::to_string(prefix) + "?");
    return {*a, manager::ipv4::from_value(mask)};
}

uint64_t parse_quota(std::string_view text) {
    if (text == "none") return 0;
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0)
        throw usage_error("invalid quota " + quoted(text) +
                          ": expected a whole number with an optional unit, or none");
    std::string_view unit_name = text.substr(digits);
    const unit* u = find_unit(unit_name);
    if (!u)
        throw usage_error("invalid quota " + quoted(text) + ": unknown unit " + quoted(unit_name) +
                          "; units are B, K/KiB, M/MiB, G/GiB, T/TiB, kB, MB, GB, TB");
    // The module multiplies the KiB by 1024 in 64 bits: anything from
    // 2^64 bytes on would wrap there.
    uint64_t n = 0, bytes = 0;
    bool too_large = false;
    for (size_t i = 0; i < digits && !too_large; ++i)
        too_large = __builtin_mul_overflow(n, 10, &n) ||
                    __builtin_add_overflow(n, uint64_t(text[i] - '0'), &n);
    if (too_large || __builtin_mul_overflow(n, u->bytes, &bytes))
        throw usage_error("quota " + quoted(text) + " is too large: the most is 18014398509481983 KiB");
    if (bytes % 1024 != 0) throw usage_error("quota " + quoted(text) + " is not a whole number of KiB");
    return uint64_t(bytes / 1024);
}

manager::rule parse_rule(std::span<const std::string> words) {
    if (words.empty()) throw usage_error("expected mac MAC, ip ADDR or range ADDR-ADDR");
    manager::rule r;
    const std::string& kind = words[0];
    if (words.size() < 2 && (kind == "mac" || kind == "ip" || kind == "range"))
        throw usage_error(kind + " needs a value");
    if (kind == "mac") {
        r.kind = manager::match_kind::mac;
        r.mac = mac_or_throw(words[1]);
    } else if (kind == "ip") {
        r.kind = manager::match_kind::ip;
        r.first = address_or_throw(words[1]);
    } else if (kind == "range") {
        r.kind = manager::match_kind::range;
        const std::string& range = words[1];
        size_t dash = range.find('-');
        if (dash == std::string::npos)
            throw usage_error("invalid range " + quoted(range) + ": expected ADDR-ADDR");
        r.first = address_or_throw(std::string_view(range).substr(0, dash));
        r.last = address_or_throw(std::string_view(range).substr(dash + 1));
        if (r.last.value() < r.first.value())
            throw usage_error("range " + range + " ends before it starts");
        // The module compares addresses with the last octet weighing most,
        // which matches their order only while the first three agree.
        if ((r.first.value() >> 8) != (r.last.value() >> 8))
            throw usage_error("range " + range +
                              " spans more than one /24; the module orders addresses by their last "
                              "octet first, so give one range per /24");
    } else {
        throw usage_error("unknown rule kind " + quoted(kind) + ": expected mac, ip or range");
    }
    for (size_t i = 2; i < words.size(); i += 2) {
        const std::string& key = words[i];
        std::optional<uint64_t>* slot = key == "up" ? &r.up_kib : key == "down" ? &r.down_kib : nullptr;
        if (!slot) throw usage_error("unexpected " + quoted(key) + ": expected up Q or down Q");
        if (*slot) throw usage_error(key + " given twice");
        if (i + 1 >= words.size()) throw usage_error(key + " needs a quota");
        *slot = parse_quota(words[i + 1]);
    }
    return r;
}

std::vector<manager::reset_target> parse_reset_targets(std::span<const std::string> words) {
    if (words.size() % 2 != 0)
        throw usage_error("expected MAC ADDR pairs; " + quoted(words.back()) + " has no partner");
    std::vector<manager::reset_target> out;
    for (size_t i = 0; i < words.size(); i += 2) out.push_back({mac_or_throw(words[i]), address_or_throw(words[i + 1])});
    return out;
}

uint64_t parse_count(std::string_view option, std::string_view text) {
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || p != text.data() + text.size() || n == 0)
        throw usage_error(std::string(option) + " needs a positive whole number, not " + quoted(text));
    return n;
}

}  // namespace bwctl
