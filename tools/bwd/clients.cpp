#include "tools/bwd/clients.h"

#include <algorithm>

namespace bwd {

client_key client_key::of(const manager::ipv4& a) {
    client_key k;
    std::copy(a.bytes.begin(), a.bytes.end(), k.bytes.begin());
    return k;
}

client_key client_key::of_device(const manager::mac_address& m) {
    client_key k;
    k.fam = family::device;
    std::copy(m.bytes.begin(), m.bytes.end(), k.bytes.begin());
    return k;
}

std::optional<manager::ipv4> client_key::ipv4() const {
    if (fam != family::ipv4) return std::nullopt;
    manager::ipv4 a;
    std::copy_n(bytes.begin(), 4, a.bytes.begin());
    return a;
}

std::optional<manager::mac_address> client_key::device_mac() const {
    if (!device()) return std::nullopt;
    manager::mac_address m;
    std::copy_n(bytes.begin(), m.bytes.size(), m.bytes.begin());
    return m;
}

std::string client_key::text() const {
    if (auto a = ipv4()) return manager::format_ipv4(*a);
    if (auto m = device_mac()) return manager::format_mac(*m);
    return "?";
}

const client* snapshot::find(const client_key& k) const {
    auto it = std::lower_bound(clients.begin(), clients.end(), k,
                               [](const std::shared_ptr<const client>& c, const client_key& key) { return c->key < key; });
    return it != clients.end() && (*it)->key == k ? it->get() : nullptr;
}

client_table::map::iterator client_table::locate(const client_key& k) const {
    if (last_ != clients_.end() && last_->first == k) return last_;
    auto it = clients_.find(k);
    if (it != clients_.end()) last_ = it;
    return it;
}

const client* client_table::find(const client_key& k) const {
    auto it = locate(k);
    return it == clients_.end() ? nullptr : it->second.shared.get();
}

client& client_table::edit(const client_key& k, uint8_t what) {
    auto it = locate(k);
    if (it == clients_.end()) {
        it = clients_.emplace(k, entry{std::make_shared<client>(), 0, false, {}}).first;
        it->second.shared->key = k;
        what |= client_change::added;
        last_ = it;
    } else if (it->second.shared.use_count() > 1) {
        it->second.shared = std::make_shared<client>(*it->second.shared);
    }
    if (what != 0 && it->second.changed == 0) changed_.push_back(it);
    it->second.changed |= what;
    return *it->second.shared;
}

rate_ring* client_table::readings(const client_key& k) {
    auto it = locate(k);
    return it == clients_.end() ? nullptr : &it->second.readings;
}

void client_table::owe(const client_key& k) {
    auto it = locate(k);
    if (it != clients_.end()) it->second.owed = true;
}

void client_table::clear() {
    for (const auto& [k, e] : clients_) gone_.push_back({k, uint8_t(e.changed | client_change::gone)});
    clients_.clear();
    last_ = clients_.end();
    changed_.clear();
}

std::vector<client_change> client_table::take_changes() {
    std::vector<client_change> out;
    out.reserve(changed_.size() + gone_.size());
    for (auto it : changed_) {
        out.push_back({it->first, it->second.changed});
        it->second.changed = 0;
    }
    changed_.clear();
    out.insert(out.end(), gone_.begin(), gone_.end());
    gone_.clear();
    return out;
}

std::vector<std::shared_ptr<const client>> client_table::shared() const {
    std::vector<std::shared_ptr<const client>> out;
    out.reserve(clients_.size());
    for (const auto& [k, e] : clients_) out.push_back(e.shared);
    return out;
}

}  // namespace bwd
