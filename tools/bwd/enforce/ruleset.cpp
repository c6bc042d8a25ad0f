#include "tools/bwd/enforce/ruleset.h"

#include <sstream>

namespace bwd::enforce {
namespace {

// On top of one second's worth of the rate, room for two full-size
// packets, so that even the slowest rate passes whole packets.
constexpr uint64_t kBurstBytes = 3000;
// Meters forget a client idle for this long; it starts again with a full
// bucket.
constexpr char kMeterTimeout[] = "1m";
constexpr unsigned kMeterSize = 4096;
// A held MAC's IPv6 source addresses, learned from what it sends, so that
// downloads to them are held too, also to addresses it takes while held.
// Kept while it sends from them, as the module keeps learned addresses.
constexpr char kLearnedTimeout[] = "20m";
constexpr char kHeldFlowtable[] = "held";

std::string throttle_prefix(size_t i) { return "throttle" + std::to_string(i); }

// What fills a set: the daemon (its elements), or the packets (a meter's,
// or the IPv6 addresses learned from a held MAC).
enum class filled_by { daemon, meter, learning };

struct set_decl {
    std::string name;
    const char* type;
    filled_by fill;
};

constexpr char kIpv4[] = "ipv4_addr", kEther[] = "ether_addr", kIpv6[] = "ipv6_addr";

std::vector<set_decl> declared_sets(const table_layout& layout) {
    std::vector<set_decl> sets{{"block_ip", kIpv4, filled_by::daemon},
                               {"block_mac", kEther, filled_by::daemon},
                               {"block_ip6", kIpv6, filled_by::learning}};
    for (size_t i = 0; i < layout.rates.size(); ++i) {
        std::string p = throttle_prefix(i);
        sets.push_back({p + "_ip", kIpv4, filled_by::daemon});
        sets.push_back({p + "_mac", kEther, filled_by::daemon});
        sets.push_back({p + "_ip6", kIpv6, filled_by::learning});
        sets.push_back({p + "_up", kIpv4, filled_by::meter});
        sets.push_back({p + "_up_mac", kEther, filled_by::meter});
        sets.push_back({p + "_down", kIpv4, filled_by::meter});
        sets.push_back({p + "_down6", kIpv6, filled_by::meter});
    }
    return sets;
}

// The prefixes of the held kinds: block, then each throttle's.
std::vector<std::string> held_prefixes(const table_layout& layout) {
    std::vector<std::string> out{"block"};
    for (size_t i = 0; i < layout.rates.size(); ++i) out.push_back(throttle_prefix(i));
    return out;
}

std::string join(const std::set<std::string>& elements) {
    std::string out;
    for (const auto& e : elements) out += (out.empty() ? "" : ", ") + e;
    return out;
}

std::string limit(uint64_t rate) {
    return "limit rate over " + std::to_string(rate) + " bytes/second burst " + std::to_string(kBurstBytes) +
           " bytes";
}

void chain(std::ostream& s, const table_layout& layout) {
    s << "  chain forward {\n"
         "    type filter hook forward priority "
      << (layout.offloading ? "filter - 1" : "filter")
      << "; policy accept;\n";
    for (const std::string& p : held_prefixes(layout))
        s << "    ether saddr @" << p << "_mac meta nfproto ipv6 update @" << p << "_ip6 { ip6 saddr }\n";
    s << "    ip6 daddr @block_ip6 drop\n"
         "    ip saddr @block_ip drop\n"
         "    ip daddr @block_ip drop\n"
         "    ether saddr @block_mac drop\n";
    for (size_t i = 0; i < layout.rates.size(); ++i) {
        // Each packet meets at most one meter: IPv4 by address; what a held
        // MAC sends from an address not held, and its IPv6, by MAC.
        std::string p = throttle_prefix(i), l = limit(layout.rates[i]);
        s << "    ip saddr @" << p << "_ip update @" << p << "_up { ip saddr " << l << " } drop\n"
          << "    ether saddr @" << p << "_mac ip saddr != @" << p << "_ip update @" << p
          << "_up_mac { ether saddr " << l << " } drop\n"
          << "    ether saddr @" << p << "_mac meta nfproto ipv6 update @" << p << "_up_mac { ether saddr "
          << l << " } drop\n"
          << "    ip daddr @" << p << "_ip update @" << p << "_down { ip daddr " << l << " } drop\n"
          << "    ip6 daddr @" << p << "_ip6 update @" << p << "_down6 { ip6 daddr " << l << " } drop\n";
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
        // A device seen over IPv6 only is held by its MAC alone.
        if (h.ip.value() != 0) c[prefix + "_ip"].insert(manager::format_ipv4(h.ip));
        if (h.mac) c[prefix + "_mac"].insert(manager::format_mac(*h.mac));
    }
    return c;
}

std::string replace_script(const table_layout& layout, const set_contents& contents) {
    std::ostringstream s;
    // Creating the table first makes the deletion succeed on a fresh start.
    s << "table " << table_ref(layout) << " {}\n"
      << "delete table " << table_ref(layout) << "\n"
      << "table " << table_ref(layout) << " {\n";
    for (const auto& d : declared_sets(layout)) {
        s << "  set " << d.name << " {\n    type " << d.type << "\n";
        if (d.fill != filled_by::daemon) {
            s << "    size " << kMeterSize << "\n    flags dynamic,timeout\n    timeout "
              << (d.fill == filled_by::meter ? kMeterTimeout : kLearnedTimeout) << "\n";
        } else if (auto it = contents.find(d.name); it != contents.end() && !it->second.empty()) {
            s << "    elements = { " << join(it->second) << " }\n";
        }
        s << "  }\n";
    }
    if (layout.offloading)
        s << "  flowtable " << kHeldFlowtable << " {\n    hook ingress priority filter\n  }\n";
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
    std::ostringstream s;
    for (const auto& d : declared_sets(layout)) {
        if (d.fill != filled_by::daemon) continue;
        const auto &was = of(from, d.name), &now = of(to, d.name);
        std::set<std::string> gone, added;
        for (const auto& e : was)
            if (!now.count(e)) gone.insert(e);
        for (const auto& e : now)
            if (!was.count(e)) added.insert(e);
        if (!gone.empty()) s << "delete element " << table_ref(layout) << " " << d.name << " { " << join(gone) << " }\n";
        if (!added.empty()) s << "add element " << table_ref(layout) << " " << d.name << " { " << join(added) << " }\n";
        // A released MAC's learned addresses go with it; those of the MACs
        // still held are learned again from their next packet.
        if (!gone.empty() && d.type == kEther)
            s << "flush set " << table_ref(layout) << " " << d.name.substr(0, d.name.size() - 4) << "_ip6\n";
    }
    return s.str();
}

std::string remove_script(const table_layout& layout) {
    return "table " + table_ref(layout) + " {}\ndelete table " + table_ref(layout) + "\n";
}

}  // namespace bwd::enforce
