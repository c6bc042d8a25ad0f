#include "tools/bwd/enforcement.h"

#include <algorithm>

#include "tools/manager/rule_match.h"

namespace bwd {

namespace {

enforce::log_sink sink(logger& log) {
    return [&log](enforce::log_level l, const std::string& m) {
        if (l == enforce::log_level::error) log.error(m);
        else if (l == enforce::log_level::warning) log.warning(m);
        else log.notice(m);
    };
}

}  // namespace

enforcement::enforcement(daemon& d, std::unique_ptr<enforce::nft_runner> nft, logger& log,
                         enforce::netlink_opener open_netlink, enforce::conntrack_opener conntrack)
    : daemon_(d), enforcer_(std::move(nft), sink(log)), offload_(enforcer_.nft(), conntrack, sink(log)) {
    if (open_netlink)
        counter_ = std::make_unique<enforce::offload_counter>(enforce::open_libnftables, conntrack,
                                                              std::move(open_netlink), sink(log));
}

enforce::action enforcement::action_for(const std::string& ip, const std::string& mac) const {
    const config& c = daemon_.configuration();
    auto a = manager::parse_ipv4(ip);
    if (!a) return {};
    auto i = manager::covering_rule(c.rules, *a, manager::parse_mac(mac));
    return i && *i < c.actions.size() ? c.actions[*i] : enforce::action{};
}

std::optional<enforce::held_client> enforcement::held(const std::string& ip, const std::string& mac) const {
    auto a = manager::parse_ipv4(ip);
    if (!a) return std::nullopt;
    std::optional<manager::mac_address> m = manager::parse_mac(mac);
    // The module names a client whose MAC it never saw with zeros.
    if (m && *m == manager::mac_address{}) m.reset();
    return enforce::held_client{*a, m, action_for(ip, mac)};
}

void enforcement::lay_out() {
    const config& c = daemon_.configuration();
    laid_out_ = true;
    offload_.poll(daemon_.configuration().nft_table);
    // The set that counts the slow path must be gone with its last reading.
    if (counter_) counter_->stop();
    const bool counting = counter_ && offload_.countable();
    active_ = counting || std::any_of(c.actions.begin(), c.actions.end(), [](const enforce::action& a) {
                  return a.kind != enforce::action_kind::notify;
              });
    if (!active_) {
        enforcer_.reset_layout(table_layout(c));
        enforcer_.remove();
        return;
    }
    std::vector<enforce::held_client> clients;
    for (const auto& u : daemon_.current_usage())
        if (u.over_quota)
            if (auto h = held(u.ip, u.mac)) clients.push_back(*h);
    enforce::table_layout layout = table_layout(c);
    layout.offloading = offload_.offloading();
    layout.count_offloaded = counting;
    enforcer_.reset(layout, clients);
    if (counting && enforcer_.in_step()) counter_->start(layout.table, {c.network, c.mask});
    for (const auto& h : clients)
        if (h.act.kind != enforce::action_kind::notify) offload_.take_off_fast_path(h.ip);
}

void enforcement::hold(const enforce::held_client& h) {
    enforcer_.hold(h);
    if (h.act.kind != enforce::action_kind::notify) offload_.take_off_fast_path(h.ip);
}

// Before the first read-back, the read-back itself will tell.
void enforcement::over_quota(const client_transition& t) {
    if (!active_) return;
    if (auto h = held(t.ip, t.mac)) hold(*h);
}

void enforcement::released(const client_transition& t) {
    if (!active_) return;
    if (auto a = manager::parse_ipv4(t.ip)) enforcer_.release(*a);
}

void enforcement::period_rolled(const period_row&, const period_row&) {
    if (active_) enforcer_.release_all();
}

void enforcement::resynced(int64_t, const std::string&, size_t) { lay_out(); }

void enforcement::sampled(int64_t) {
    // A flowtable that came or went changes the chain's priority.
    if (offload_.poll(daemon_.configuration().nft_table) && laid_out_) {
        lay_out();
    } else if (active_ && enforcer_.retry() && enforcer_.layout().count_offloaded && !counter_->running()) {
        // Laid out at last: the set is there to be read.
        const config& c = daemon_.configuration();
        counter_->start(enforcer_.layout().table, {c.network, c.mask});
    }
}

void enforcement::reconfigured(const config& next) {
    if (!laid_out_) return;
    // A renamed table: the old one goes, the new one is laid out.
    if (enforcer_.layout().table != next.nft_table) {
        if (counter_) counter_->stop();
        enforcer_.remove();
    }
    lay_out();
}

void enforcement::shutdown() {
    if (counter_) counter_->stop();
    if (active_) enforcer_.shutdown(daemon_.configuration().remove_table_on_exit);
}

}  // namespace bwd
