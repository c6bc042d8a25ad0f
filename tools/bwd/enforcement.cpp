#include "tools/bwd/enforcement.h"

#include <algorithm>

#include "tools/bwd/config.h"

namespace bwd {
namespace {

enforce::held_client held(const client& c) {
    std::optional<manager::mac_address> mac = c.mac;
    // The module names a client whose MAC it never saw with zeros.
    if (*mac == manager::mac_address{}) mac.reset();
    return {c.ip, mac, c.action};
}

enforce::log_sink sink(logger& log) {
    return [&log](enforce::log_level l, const std::string& m) {
        if (l == enforce::log_level::error) log.error(m);
        else if (l == enforce::log_level::warning) log.warning(m);
        else log.notice(m);
    };
}

}  // namespace

enforcement::enforcement(std::unique_ptr<enforce::nft_runner> nft, logger& log, enforce::netlink_opener open_netlink,
                         enforce::conntrack_opener conntrack)
    : enforcer_(std::move(nft), sink(log)), offload_(enforcer_.nft(), conntrack, sink(log)) {
    std::string error;
    monitor_ = offload::open_ruleset_monitor(error);
    if (!monitor_) log.warning(error + "; flowtables are looked for at every sample");
    if (open_netlink)
        counter_ = std::make_unique<enforce::offload_counter>(enforce::open_libnftables, conntrack,
                                                              std::move(open_netlink), sink(log));
}

void enforcement::lay_out(const snapshot& now) {
    const config& c = *now.cfg;
    laid_out_ = true;
    offload_.poll(c.nft_table);
    const bool counting = counter_ && offload_.countable();
    // A flowtable that went leaves the counter until the last of its flows
    // has been read at rest (offload_ledger.h); then its last reading.
    settling_ = counter_ && !counting && counter_->running();
    if (settling_ && counter_->unsettled() == 0) {
        counter_->stop();
        settling_ = false;
    }
    active_ = counting || std::any_of(c.actions.begin(), c.actions.end(), [](const enforce::action& a) {
                  return a.kind != enforce::action_kind::notify;
              });
    if (!active_) {
        enforcer_.reset_layout(table_layout(c));
        enforcer_.remove();
        return;
    }
    std::vector<enforce::held_client> clients;
    for (const auto& cl : now.clients)
        if (cl->over_quota) clients.push_back(held(*cl));
    enforce::table_layout layout = table_layout(c);
    layout.offloading = offload_.offloading();
    enforcer_.reset(layout, clients);
    if (counting) counter_->start(layout.table, lan_subnets(c));
    for (const auto& h : clients)
        if (h.act.kind != enforce::action_kind::notify && h.ip.value() != 0)
            offload_.take_off_fast_path(h.ip, entries());
}

void enforcement::hold(const enforce::held_client& h) {
    enforcer_.hold(h);
    // Offloaded flows are IPv4 ones: a device seen over IPv6 only has none.
    if (h.act.kind != enforce::action_kind::notify && h.ip.value() != 0)
        offload_.take_off_fast_path(h.ip, entries());
}

enforce::offload_watch::entries enforcement::entries() const {
    return counter_ && counter_->running() ? enforce::offload_watch::entries::keep
                                           : enforce::offload_watch::entries::forget;
}

void enforcement::stepped(const snapshot& now, const step& s) {
    switch (s.what) {
    case step::kind::started:
    case step::kind::rated:
        return;
    case step::kind::resynced:
        lay_out(now);
        return;
    case step::kind::reconfigured:
        if (!laid_out_) return;
        // A renamed table: the old one goes, the new one is laid out.
        if (enforcer_.layout().table != now.cfg->nft_table) {
            if (counter_) counter_->stop();
            enforcer_.remove();
        }
        lay_out(now);
        return;
    case step::kind::rolled_over:
        if (active_) enforcer_.release_all();
        return;
    case step::kind::sampled:
        if (!monitor_ && laid_out_ && offload_.poll(now.cfg->nft_table)) {
            lay_out(now);
        } else {
            if (settling_ && counter_->unsettled() == 0) {
                counter_->stop();
                settling_ = false;
            }
            if (active_) enforcer_.retry();
            // A counter nftables refused tries again.
            if (counter_ && offload_.countable() && !counter_->running())
                counter_->start(now.cfg->nft_table, lan_subnets(*now.cfg));
        }
        return;
    case step::kind::transition:
        // Before the first read-back, the read-back itself will tell.
        if (!active_) return;
        for (const auto& ch : s.changes) {
            if (!(ch.what & client_change::mark)) continue;
            const client* c = now.find(ch.key);
            if (c && c->over_quota)
                hold(held(*c));
            else if (auto ip = ch.key.ipv4())
                enforcer_.release(*ip);
            else if (auto mac = ch.key.device_mac())
                enforcer_.release_device(*mac);
        }
        return;
    }
}

void enforcement::ruleset_changed(const snapshot* now) {
    // Read in any case, so that the loop does not wake again for them.
    if (monitor_->flowtables_changed() && now && laid_out_ && offload_.poll(now->cfg->nft_table)) lay_out(*now);
}

void enforcement::shutdown(bool remove) {
    if (counter_) counter_->stop();
    if (active_) enforcer_.shutdown(remove);
}

}  // namespace bwd
