#include "tools/bwd/enforce/offload_ledger.h"

#include <algorithm>
#include <charconv>

namespace bwd::enforce {
namespace {

uint64_t number_after(const std::string& s, const std::string& word, size_t from, size_t to) {
    size_t at = s.find(word, from);
    if (at == std::string::npos || at >= to) return 0;
    uint64_t v = 0;
    const char* begin = s.data() + at + word.size();
    std::from_chars(begin, s.data() + to, v);
    return v;
}

// The client a connection belongs to, and whether its original direction
// is the client's upload.
struct owner {
    manager::ipv4 client;
    bool orig_is_up;
};

std::optional<owner> owner_of(const offload::tracked_flow& f, const std::vector<manager::subnet>& lans) {
    auto in_lan = [&lans](manager::ipv4 a) {
        return std::any_of(lans.begin(), lans.end(), [a](const manager::subnet& n) { return n.contains(a); });
    };
    // As the module charges a packet: upload of its source when that is a
    // client, even toward another network; otherwise download.
    if (in_lan(f.orig_src)) return owner{f.orig_src, true};
    // Toward the LAN: to the client the reply comes from (after DNAT), or
    // the address sought.
    if (in_lan(f.reply_src)) return owner{f.reply_src, false};
    if (in_lan(f.orig_dst)) return owner{f.orig_dst, false};
    return std::nullopt;
}

}  // namespace

slow_path_counts parse_slow_path_set(const std::string& listing) {
    slow_path_counts out;
    size_t at = listing.find("elements = {");
    if (at == std::string::npos) return out;
    size_t end = listing.find('}', at);
    if (end == std::string::npos) end = listing.size();
    size_t pos = at + 12;
    while (pos < end) {
        size_t next = listing.find(',', pos);
        if (next == std::string::npos || next > end) next = end;
        std::string_view item(listing.data() + pos, next - pos);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t' || item.front() == '\n'))
            item.remove_prefix(1);
        uint32_t id = 0;
        auto [p, ec] = std::from_chars(item.data(), item.data() + item.size(), id);
        if (ec == std::errc()) {
            bool reply = item.find(". reply") != std::string_view::npos;
            out[{id, reply}] = number_after(listing, "bytes ", pos, next);
        }
        pos = next + 1;
    }
    return out;
}

void offload_ledger::begin(const std::vector<offload::tracked_flow>& flows) {
    flows_.clear();
    left_out_.clear();
    ended_.clear();
    absent_before_.clear();
    for (const auto& f : flows) left_out_.insert(f.id);
}

std::map<manager::ipv4, client_credit> offload_ledger::read(const std::vector<offload::tracked_flow>& flows,
                                                            const slow_path_counts& slow,
                                                            const std::vector<manager::subnet>& lans) {
    std::map<manager::ipv4, client_credit> out;
    std::set<uint32_t> alive;
    unsettled_ = 0;
    auto slow_bytes = [&slow](uint32_t id, bool reply) -> std::optional<uint64_t> {
        auto it = slow.find({id, reply});
        return it == slow.end() ? std::nullopt : std::optional(it->second);
    };
    for (const auto& f : flows) {
        alive.insert(f.id);
        if (left_out_.count(f.id) || !f.accounted) continue;
        auto who = owner_of(f, lans);
        if (!who) continue;
        // Every connection's first packet goes the slow path, in the
        // original direction: without it, the set never saw this one.
        auto so = slow_bytes(f.id, false);
        auto known = flows_.find(f.id);
        uint64_t sr = slow_bytes(f.id, true).value_or(0);
        if (known != flows_.end() && (!so || *so < known->second.slow_orig || sr < known->second.slow_reply)) {
            // The set lost its counts (the table was laid out again): the
            // slow part is unknown from here on.
            left_out_.insert(f.id);
            flows_.erase(known);
            continue;
        }
        if (!so) continue;
        credited& c = flows_[f.id];
        c.slow_orig = *so;
        c.slow_reply = sr;
        const bool moved = f.orig_bytes + f.reply_bytes != c.conntrack_bytes;
        c.conntrack_bytes = f.orig_bytes + f.reply_bytes;
        uint64_t fast_orig = f.orig_bytes > *so ? f.orig_bytes - *so : 0;
        uint64_t fast_reply = f.reply_bytes > sr ? f.reply_bytes - sr : 0;
        uint64_t add_orig = fast_orig > c.orig ? fast_orig - c.orig : 0;
        uint64_t add_reply = fast_reply > c.reply ? fast_reply - c.reply : 0;
        c.orig += add_orig;
        c.reply += add_reply;
        if (moved && c.orig + c.reply > 0) ++unsettled_;
        if (add_orig == 0 && add_reply == 0) continue;
        client_credit& cc = out[who->client];
        (who->orig_is_up ? cc.up : cc.down) += add_orig;
        (who->orig_is_up ? cc.down : cc.up) += add_reply;
    }
    ended_.clear();
    for (auto it = flows_.begin(); it != flows_.end();) {
        if (alive.count(it->first)) {
            ++it;
            continue;
        }
        it = flows_.erase(it);
    }
    for (auto it = left_out_.begin(); it != left_out_.end();)
        it = alive.count(*it) ? std::next(it) : left_out_.erase(it);
    // The set's elements of connections conntrack did not have at two
    // readings in a row: one born between the two readings of one step is
    // in conntrack at the next.
    std::set<std::pair<uint32_t, bool>> absent;
    for (const auto& [key, bytes] : slow) {
        if (alive.count(key.first)) continue;
        if (absent_before_.count(key)) ended_.push_back(key);
        else absent.insert(key);
    }
    absent_before_ = std::move(absent);
    return out;
}

}  // namespace bwd::enforce
