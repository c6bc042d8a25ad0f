#include "tools/bwd/clients.h"

#include <algorithm>

namespace bwd {

client_key client_key::of(const manager::ipv4& a) {
    client_key k;
    std::copy(a.bytes.begin(), a.bytes.end(), k.bytes.begin());
    return k;
}

std::optional<manager::ipv4> client_key::ipv4() const {
    if (fam != family::ipv4) return std::nullopt;
    manager::ipv4 a;
    std::copy_n(bytes.begin(), 4, a.bytes.begin());
    return a;
}

std::string client_key::text() const {
    if (auto a = ipv4()) return manager::format_ipv4(*a);
    return "?";
}

const client* snapshot::find(const client_key& k) const {
    auto it = std::lower_bound(clients.begin(), clients.end(), k,
                               [](const std::shared_ptr<const client>& c, const client_key& key) { return c->key < key; });
    return it != clients.end() && (*it)->key == k ? it->get() : nullptr;
}

const client* client_table::find(const client_key& k) const {
    auto it = clients_.find(k);
    return it == clients_.end() ? nullptr : it->second.get();
}

client& client_table::edit(const client_key& k, uint8_t what) {
    auto& p = clients_[k];
    if (!p) {
        p = std::make_shared<client>();
        p->key = k;
        what |= client_change::added;
    } else if (p.use_count() > 1) {
        p = std::make_shared<client>(*p);
    }
    changed_[k] |= what;
    return *p;
}

void client_table::erase(const client_key& k) {
    if (clients_.erase(k)) changed_[k] |= client_change::gone;
}

void client_table::clear() {
    for (const auto& [k, c] : clients_) changed_[k] |= client_change::gone;
    clients_.clear();
}

std::vector<client_change> client_table::take_changes() {
    std::vector<client_change> out;
    out.reserve(changed_.size());
    for (const auto& [k, what] : changed_)
        if (what != 0) out.push_back({k, what});
    changed_.clear();
    return out;
}

std::vector<std::shared_ptr<const client>> client_table::shared() const {
    std::vector<std::shared_ptr<const client>> out;
    out.reserve(clients_.size());
    for (const auto& [k, c] : clients_) out.push_back(c);
    return out;
}

}  // namespace bwd
