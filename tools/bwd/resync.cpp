#include "tools/bwd/resync.h"

#include <set>

namespace bwd {

client_key key_of(const manager::record_state& r) {
    return {manager::format_ipv4(r.ip), manager::format_mac(r.mac)};
}

bool mark_book::marked(const client_key& c) const {
    auto it = marks_.find(c);
    return it != marks_.end() && it->second;
}

bool mark_book::set(const client_key& c, bool marked) {
    bool was = this->marked(c);
    if (marked)
        marks_[c] = true;
    else
        marks_.erase(c);
    return was != marked;
}

std::vector<mark_change> mark_book::reconcile(const std::vector<manager::record_state>& records) {
    std::vector<mark_change> changes;
    std::set<client_key> present;
    for (const auto& r : records) {
        client_key k = key_of(r);
        present.insert(k);
        if (set(k, r.over_quota)) changes.push_back({k, r.id, r.over_quota});
    }
    for (auto it = marks_.begin(); it != marks_.end();) {
        if (present.count(it->first)) {
            ++it;
            continue;
        }
        changes.push_back({it->first, 0, false});
        it = marks_.erase(it);
    }
    return changes;
}

}  // namespace bwd
