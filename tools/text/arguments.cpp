#include "tools/text/arguments.h"

#include <array>
#include <charconv>

#include "uapi/bandwidth.h"
#include "tools/manager/quote.h"
#include "tools/manager/size_text.h"

namespace bwctl {
namespace {

using manager::quoted;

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
    std::string_view name;  // lower case: units match in any case
    uint64_t bytes;
};

constexpr uint64_t kKi = 1024, kK = 1000;
constexpr std::array<unit, 18> kUnits{{
    {"", 1},
    {"b", 1},
    {"k", kKi},
    {"ki", kKi},
    {"kib", kKi},
    {"m", kKi * kKi},
    {"mi", kKi * kKi},
    {"mib", kKi * kKi},
    {"g", kKi * kKi * kKi},
    {"gi", kKi * kKi * kKi},
    {"gib", kKi * kKi * kKi},
    {"t", kKi * kKi * kKi * kKi},
    {"ti", kKi * kKi * kKi * kKi},
    {"tib", kKi * kKi * kKi * kKi},
    {"kb", kK},
    {"mb", kK * kK},
    {"gb", kK * kK * kK},
    {"tb", kK * kK * kK * kK},
}};

constexpr std::string_view kUnitList =
    "units are B, K/KiB, M/MiB, G/GiB, T/TiB (powers of 1024) and KB, MB, GB, TB (powers of 1000), in any case";

const unit* find_unit(std::string_view name) {
    if (name.size() > 3) return nullptr;
    std::string lower(name);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    for (const auto& u : kUnits)
        if (u.name == lower) return &u;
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

quota_amount parse_quota_amount(std::string_view text) {
    if (text == "none") return {};
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0 || (digits < text.size() && text[digits] == '.'))
        throw usage_error("invalid quota " + quoted(text) +
                          ": expected a whole number with an optional unit, or none");
    std::string_view unit_name = text.substr(digits);
    const unit* u = find_unit(unit_name);
    if (!u) throw usage_error("invalid quota " + quoted(text) + ": unknown unit " + quoted(unit_name) + "; " +
                              std::string(kUnitList));
    // The module multiplies the KiB by 1024 in 64 bits: from
    // BW_QUOTA_KIB_LIMIT KiB on they would wrap there.
    const std::string most = std::to_string(BW_QUOTA_KIB_LIMIT - 1);
    uint64_t n = 0;
    quota_amount q;
    bool too_large = false;
    for (size_t i = 0; i < digits && !too_large; ++i)
        too_large = __builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, uint64_t(text[i] - '0'), &n);
    too_large = too_large || __builtin_mul_overflow(n, u->bytes, &q.bytes);
    if (!too_large) {
        q.kib = q.bytes / BW_QUOTA_UNIT + (q.bytes % BW_QUOTA_UNIT != 0);
        too_large = q.kib >= BW_QUOTA_KIB_LIMIT;
    }
    if (too_large) throw usage_error("quota " + quoted(text) + " is too large: the most is " + most + " KiB");
    return q;
}

uint64_t parse_quota(std::string_view text) { return parse_quota_amount(text).kib; }

manager::rule parse_rule(std::span<const std::string> words, std::vector<std::string>* notes) {
    if (words.empty()) throw usage_error("expected mac MAC, ip ADDR, range ADDR-ADDR or subnet CIDR");
    manager::rule r;
    const std::string& kind = words[0];
    if (words.size() < 2 && (kind == "mac" || kind == "ip" || kind == "range" || kind == "subnet"))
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
    } else if (kind == "subnet") {
        r.kind = manager::match_kind::subnet;
        subnet s = parse_cidr(words[1]);
        r.first = s.network;
        r.last = s.mask;
    } else {
        throw usage_error("unknown rule kind " + quoted(kind) + ": expected mac, ip, range or subnet");
    }
    std::vector<std::string> found;
    for (size_t i = 2; i < words.size(); i += 2) {
        const std::string& key = words[i];
        std::optional<uint64_t>* slot = key == "up" ? &r.up_kib : key == "down" ? &r.down_kib : nullptr;
        if (!slot) throw usage_error("unexpected " + quoted(key) + ": expected up Q or down Q");
        if (*slot) throw usage_error(key + " given twice");
        if (i + 1 >= words.size()) throw usage_error(key + " needs a quota");
        quota_amount q = parse_quota_amount(words[i + 1]);
        *slot = q.kib;
        if (q.rounded())
            found.push_back("note: " + key + " " + manager::escaped(words[i + 1]) + " is " + std::to_string(q.kib) + " KiB (" +
                            std::to_string(q.kib * BW_QUOTA_UNIT) + " bytes): quotas go to the module in whole KiB");
    }
    const std::string standard = manager::exact_size(BW_QUOTA_DEFAULT_BYTES);
    if (!r.up_kib && !r.down_kib) {
        found.push_back("warning: no quota given: the module applies its default of " + standard +
                        " to both up and down; write \"up none down none\" for no quota");
    } else {
        for (auto [key, q] : {std::pair{"up", r.up_kib}, std::pair{"down", r.down_kib}})
            if (!q)
                found.push_back(std::string("warning: no ") + key + " quota given: the module applies its default of " +
                                standard + "; write \"" + key + " none\" for no quota");
    }
    if (notes) notes->insert(notes->end(), found.begin(), found.end());
    return r;
}

std::optional<std::string> subnet_warning(const manager::rule& r, const subnet& lan) {
    return subnet_warning(r, std::span(&lan, 1));
}

std::optional<std::string> subnet_warning(const manager::rule& r, std::span<const subnet> lans) {
    if (lans.empty()) return std::nullopt;
    const std::string what = r.kind == manager::match_kind::ip       ? manager::format_ipv4(r.first)
                             : r.kind == manager::match_kind::subnet ? manager::format_subnet({r.first, r.last})
                                                                     : manager::format_ipv4(r.first) + "-" +
                                                                           manager::format_ipv4(r.last);
    bool partly = false;
    std::string names;
    for (const subnet& lan : lans) {
        switch (manager::fit_in_subnet(r, lan)) {
        case manager::subnet_fit::inside: return std::nullopt;
        case manager::subnet_fit::partly: partly = true; break;
        case manager::subnet_fit::outside: break;
        }
        names += (names.empty() ? "" : ", ") + manager::format_subnet(lan);
    }
    const std::string where = (lans.size() == 1 ? "the subnet " : "the networks ") + names;
    if (partly)
        return "warning: " + what + " lies partly outside " + where + ": the module counts no client outside " +
               (lans.size() == 1 ? "it" : "them");
    return "warning: " + what + " lies outside " + where + ": the rule matches no client, since the module counts none outside " +
           (lans.size() == 1 ? "it" : "them");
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
