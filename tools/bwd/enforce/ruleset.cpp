#include "tools/bwd/enforce/ruleset.h"

#include <cstring>
#include <sstream>

namespace bwd::enforce {
namespace {

// On top of one second's worth of the rate, room for two full-size
// packets, so that even the slowest rate passes whole packets.
constexpr uint64_t kBurstBytes = 3000;
// A held MAC's IPv6 source addresses, learned from what it sends, so that
// downloads to them are held too, also to addresses it takes while held.
// Kept while it sends from them, as the module keeps learned addresses.
constexpr char kLearnedTimeout[] = "20m";
constexpr unsigned kLearnedSize = 4096;
constexpr char kHeldFlowtable[] = "held";

std::string throttle_prefix(size_t i) { return "throttle" + std::to_string(i); }

// What fills a set: the daemon (its elements), or the packets (the IPv6
// addresses learned from a held MAC).
enum class filled_by { daemon, learning };

struct set_decl {
    std::string name;
    const char* type;
    filled_by fill;
};

constexpr char kIpv4[] = "ipv4_addr", kEther[] = "ether_addr", kIpv6[] = "ipv6_addr";
constexpr char kEtherToLimit[] = "ether_addr : limit", kIpv4ToLimit[] = "ipv4_addr : limit";

std::vector<set_decl> declared_sets(const table_layout& layout) {
    std::vector<set_decl> sets{{"block_ip", kIpv4, filled_by::daemon},
                               {"block_mac", kEther, filled_by::daemon},
                               {"block_ip6", kIpv6, filled_by::learning}};
    for (size_t i = 0; i < layout.rates.size(); ++i) {
        std::string p = throttle_prefix(i);
        sets.push_back({p + "_ip", kIpv4, filled_by::daemon});
        sets.push_back({p + "_mac", kEther, filled_by::daemon});
        sets.push_back({p + "_ip6", kIpv6, filled_by::learning});
        // Each held device's token buckets (named limits, one per
        // direction): by the MAC it sends from, by its IPv4 address.
        sets.push_back({p + "_up_mac", kEtherToLimit, filled_by::daemon});
        sets.push_back({p + "_up_ip", kIpv4ToLimit, filled_by::daemon});
        sets.push_back({p + "_down_ip", kIpv4ToLimit, filled_by::daemon});
    }
    return sets;
}

// The prefixes of the held kinds: block, then each throttle's.
std::vector<std::string> held_prefixes(const table_layout& layout) {
    std::vector<std::string> out{"block"};
    for (size_t i = 0; i < layout.rates.size(); ++i) out.push_back(throttle_prefix(i));
    return out;
}

std::string hex(std::span<const uint8_t> bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) out += {digits[b >> 4], digits[b & 15]};
    return out;
}

// A throttled device: every address it uses, IPv4 and IPv6, shares its two
// token buckets.  It is its MAC, or its IPv4 address where no MAC is known;
// its objects' names begin with `base`.
struct device {
    std::string base;
    std::string mac;  // empty: known by its IPv4 address only

    auto operator<=>(const device&) const = default;
};

device device_of(const std::string& prefix, const held_client& h) {
    if (h.mac) return {prefix + "_m" + hex(h.mac->bytes), manager::format_mac(*h.mac)};
    return {prefix + "_a" + hex(h.ip.bytes), ""};
}

std::string map_element(const std::string& key, const std::string& object) { return key + " : \"" + object + "\""; }

// The devices of throttle class `prefix`, read back from its maps'
// elements (map_element's form) to the upload limits.
std::set<device> devices_in(const set_contents& c, const std::string& prefix) {
    std::set<device> out;
    for (const char* map : {"_up_mac", "_up_ip"}) {
        auto it = c.find(prefix + map);
        if (it == c.end()) continue;
        for (const std::string& e : it->second) {
            size_t colon = e.find(" : \"");
            std::string base = e.substr(colon + 4, e.size() - colon - 4 - std::strlen("_up\""));
            bool by_mac = base.compare(prefix.size(), 2, "_m") == 0;
            // A device with a MAC is in the MAC map, keyed by it.
            if (by_mac == (map == std::string("_up_mac"))) out.insert({base, by_mac ? e.substr(0, colon) : ""});
        }
    }
    return out;
}

std::string join(const std::set<std::string>& elements) {
    std::string out;
    for (const auto& e : elements) out += (out.empty() ? "" : ", ") + e;
    return out;
}

std::string limit_body(uint64_t rate) {
    return "rate over " + std::to_string(rate) + " bytes/second burst " + std::to_string(kBurstBytes) + " bytes";
}

// A device's set of learned IPv6 addresses, in one line.
std::string learned_set_body() {
    return std::string("type ") + kIpv6 + "; size " + std::to_string(kLearnedSize) + "; flags dynamic,timeout; timeout " +
           kLearnedTimeout + ";";
}

// The rules of a throttle class's two chains over its devices with a MAC:
// learning each one's IPv6 addresses from what it sends, and holding what
// comes down to them to its download bucket.  Linear in the class's
// devices, and only for held devices' IPv6 (the chains are entered through
// the class's sets): nft has no lookup keyed by the result of another.
std::vector<std::pair<std::string, std::string>> device_chain_rules(const std::string& prefix,
                                                                    const std::set<device>& devices) {
    std::vector<std::pair<std::string, std::string>> rules;
    for (const device& d : devices) {
        if (d.mac.empty()) continue;
        rules.emplace_back(prefix + "_learn6", "ether saddr " + d.mac + " update @" + d.base + "_ip6 { ip6 saddr }");
        rules.emplace_back(prefix + "_down6", "ip6 daddr @" + d.base + "_ip6 limit name \"" + d.base + "_down\" drop");
    }
    return rules;
}

void chain(std::ostream& s, const table_layout& layout) {
    s << "  chain forward {\n"
         "    type filter hook forward priority "
      << (layout.offloading ? "filter - 1" : "filter")
      << "; policy accept;\n";
    for (const std::string& p : held_prefixes(layout)) {
        s << "    ether saddr @" << p << "_mac meta nfproto ipv6 update @" << p << "_ip6 { ip6 saddr }";
        if (p != "block") s << " jump " << p << "_learn6";
        s << "\n";
    }
    s << "    ip6 daddr @block_ip6 drop\n"
         "    ip saddr @block_ip drop\n"
         "    ip daddr @block_ip drop\n"
         "    ether saddr @block_mac drop\n";
    for (size_t i = 0; i < layout.rates.size(); ++i) {
        // Each packet meets at most one bucket per direction: what a held
        // MAC sends, IPv6 included, by the MAC; a held address's IPv4 from
        // another MAC by the address; downloads by the address they go to.
        std::string p = throttle_prefix(i);
        s << "    limit name ether saddr map @" << p << "_up_mac drop\n"
          << "    ether saddr != @" << p << "_mac limit name ip saddr map @" << p << "_up_ip drop\n"
          << "    limit name ip daddr map @" << p << "_down_ip drop\n"
          << "    ip6 daddr @" << p << "_ip6 jump " << p << "_down6\n";
        // What passes its throttle must not meet another chain's `flow
        // add`: a connection is offloaded once, and here to a flowtable on
        // no device, whose fast path no packet ever takes.
        if (layout.offloading)
            s << "    ip saddr @" << p << "_ip flow add @" << kHeldFlowtable << "\n"
              << "    ip daddr @" << p << "_ip flow add @" << kHeldFlowtable << "\n";
    }
    s << "  }\n";
}

std::string table_ref(const table_layout& layout) { return "inet " + layout.table; }

}  // namespace

bool valid_table_name(std::string_view name) {
    if (name.empty() || name.size() > 32) return false;
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!letter(name[0])) return false;
    for (char c : name)
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '_') return false;
    return true;
}

set_contents contents_for(const table_layout& layout, std::span<const held_client> clients) {
    set_contents c;
    for (const auto& d : declared_sets(layout))
        if (d.fill == filled_by::daemon) c[d.name];
    for (const auto& h : clients) {
        std::string prefix;
        if (h.act.kind == action_kind::block) {
            prefix = "block";
        } else if (h.act.kind == action_kind::throttle) {
            for (size_t i = 0; i < layout.rates.size() && prefix.empty(); ++i)
                if (layout.rates[i] == h.act.bytes_per_second) prefix = throttle_prefix(i);
        }
        if (prefix.empty()) continue;
        // A device seen over IPv6 only is held by its MAC alone: it has no
        // address to hold.
        const bool by_address = h.ip.value() != 0;
        std::string ip = manager::format_ipv4(h.ip);
        if (by_address) c[prefix + "_ip"].insert(ip);
        if (h.mac) c[prefix + "_mac"].insert(manager::format_mac(*h.mac));
        if (prefix == "block") continue;
        device d = device_of(prefix, h);
        if (h.mac) c[prefix + "_up_mac"].insert(map_element(d.mac, d.base + "_up"));
        if (!by_address) continue;
        c[prefix + "_up_ip"].insert(map_element(ip, d.base + "_up"));
        c[prefix + "_down_ip"].insert(map_element(ip, d.base + "_down"));
    }
    return c;
}

std::string replace_script(const table_layout& layout, const set_contents& contents) {
    std::ostringstream s;
    // Creating the table first makes the deletion succeed on a fresh start.
    s << "table " << table_ref(layout) << " {}\n"
      << "delete table " << table_ref(layout) << "\n"
      << "table " << table_ref(layout) << " {\n";
    for (size_t i = 0; i < layout.rates.size(); ++i) {
        std::string p = throttle_prefix(i);
        for (const device& d : devices_in(contents, p)) {
            for (const char* way : {"_up", "_down"})
                s << "  limit " << d.base << way << " { " << limit_body(layout.rates[i]) << " }\n";
            if (!d.mac.empty()) s << "  set " << d.base << "_ip6 { " << learned_set_body() << " }\n";
        }
    }
    for (const auto& d : declared_sets(layout)) {
        s << "  " << (std::strchr(d.type, ':') ? "map " : "set ") << d.name << " {\n    type " << d.type << "\n";
        if (d.fill == filled_by::learning) {
            s << "    size " << kLearnedSize << "\n    flags dynamic,timeout\n    timeout " << kLearnedTimeout << "\n";
        } else if (auto it = contents.find(d.name); it != contents.end() && !it->second.empty()) {
            s << "    elements = { " << join(it->second) << " }\n";
        }
        s << "  }\n";
    }
    if (layout.offloading)
        s << "  flowtable " << kHeldFlowtable << " {\n    hook ingress priority filter\n  }\n";
    for (size_t i = 0; i < layout.rates.size(); ++i) {
        std::string p = throttle_prefix(i);
        auto rules = device_chain_rules(p, devices_in(contents, p));
        for (const char* name : {"_learn6", "_down6"}) {
            s << "  chain " << p << name << " {\n";
            for (const auto& [chain, rule] : rules)
                if (chain == p + name) s << "    " << rule << "\n";
            s << "  }\n";
        }
    }
    chain(s, layout);
    s << "}\n";
    return s.str();
}

std::string update_script(const table_layout& layout, const set_contents& from, const set_contents& to) {
    static const std::set<std::string> none;
    auto of = [](const set_contents& c, const std::string& name) -> const std::set<std::string>& {
        auto it = c.find(name);
        return it == c.end() ? none : it->second;
    };
    const std::string t = table_ref(layout);
    std::ostringstream s;
    // A new device's buckets and address set before anything refers to
    // them; a gone one's after nothing does.
    std::vector<std::set<device>> was(layout.rates.size()), now(layout.rates.size());
    for (size_t i = 0; i < layout.rates.size(); ++i) {
        std::string p = throttle_prefix(i);
        was[i] = devices_in(from, p);
        now[i] = devices_in(to, p);
        for (const device& d : now[i]) {
            if (was[i].count(d)) continue;
            for (const char* way : {"_up", "_down"})
                s << "add limit " << t << " " << d.base << way << " { " << limit_body(layout.rates[i]) << " }\n";
            if (!d.mac.empty()) s << "add set " << t << " " << d.base << "_ip6 { " << learned_set_body() << " }\n";
        }
    }
    for (const auto& d : declared_sets(layout)) {
        if (d.fill != filled_by::daemon) continue;
        const auto &before = of(from, d.name), &after = of(to, d.name);
        std::set<std::string> gone, added;
        for (const auto& e : before)
            if (!after.count(e)) gone.insert(e);
        for (const auto& e : after)
            if (!before.count(e)) added.insert(e);
        if (!gone.empty()) s << "delete element " << t << " " << d.name << " { " << join(gone) << " }\n";
        if (!added.empty()) s << "add element " << t << " " << d.name << " { " << join(added) << " }\n";
        // A released MAC's learned addresses go with it; those of the MACs
        // still held are learned again from their next packet.
        if (!gone.empty() && d.type == kEther)
            s << "flush set " << t << " " << d.name.substr(0, d.name.size() - 4) << "_ip6\n";
    }
    for (size_t i = 0; i < layout.rates.size(); ++i) {
        std::string p = throttle_prefix(i);
        auto rules = device_chain_rules(p, now[i]);
        if (rules == device_chain_rules(p, was[i])) continue;
        s << "flush chain " << t << " " << p << "_learn6\n"
          << "flush chain " << t << " " << p << "_down6\n";
        for (const auto& [chain, rule] : rules) s << "add rule " << t << " " << chain << " " << rule << "\n";
    }
    for (size_t i = 0; i < layout.rates.size(); ++i) {
        for (const device& d : was[i]) {
            if (now[i].count(d)) continue;
            if (!d.mac.empty()) s << "delete set " << t << " " << d.base << "_ip6\n";
            for (const char* way : {"_up", "_down"}) s << "delete limit " << t << " " << d.base << way << "\n";
        }
    }
    return s.str();
}

std::string remove_script(const table_layout& layout) {
    return "table " + table_ref(layout) + " {}\ndelete table " + table_ref(layout) + "\n";
}

}  // namespace bwd::enforce
