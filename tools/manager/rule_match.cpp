#include "tools/manager/rule_match.h"

namespace manager {
namespace {

// The module compares addresses as the four bytes read little-endian, the
// last octet weighing most; ranges are decided in that order.
uint32_t module_order(const ipv4& a) {
    return uint32_t{a.bytes[0]} | uint32_t{a.bytes[1]} << 8 | uint32_t{a.bytes[2]} << 16 |
           uint32_t{a.bytes[3]} << 24;
}

}  // namespace

std::optional<size_t> covering_rule(std::span<const rule> rules, const ipv4& ip,
                                    const std::optional<mac_address>& mac) {
    auto newest = [&](auto covers) -> std::optional<size_t> {
        for (size_t i = rules.size(); i-- > 0;)
            if (covers(rules[i])) return i;
        return std::nullopt;
    };
    if (mac)
        if (auto i = newest([&](const rule& r) { return r.kind == match_kind::mac && r.mac == *mac; }))
            return i;
    if (auto i = newest([&](const rule& r) { return r.kind == match_kind::ip && r.first == ip; })) return i;
    const uint32_t a = module_order(ip);
    if (auto i = newest([&](const rule& r) {
            return r.kind == match_kind::range && module_order(r.last) != 0 && module_order(r.first) <= a &&
                   a <= module_order(r.last);
        }))
        return i;
    return newest([&](const rule& r) {
        return r.kind == match_kind::subnet && (ip.value() & r.last.value()) == r.first.value();
    });
}

}  // namespace manager
