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

}  // namespace

enforcement::enforcement(std::unique_ptr<enforce::nft_runner> nft, logger& log)
    : enforcer_(std::move(nft), [&log](enforce::log_level l, const std::string& m) {
          if (l == enforce::log_level::error) log.error(m);
          else if (l == enforce::log_level::warning) log.warning(m);
          else log.notice(m);
      }) {}

void enforcement::lay_out(const snapshot& now) {
    const config& c = *now.cfg;
    laid_out_ = true;
    active_ = std::any_of(c.actions.begin(), c.actions.end(),
                          [](const enforce::action& a) { return a.kind != enforce::action_kind::notify; });
    if (!active_) {
        enforcer_.reset_layout(table_layout(c));
        enforcer_.remove();
        return;
    }
    std::vector<enforce::held_client> clients;
    for (const auto& cl : now.clients)
        if (cl->over_quota) clients.push_back(held(*cl));
    enforcer_.reset(table_layout(c), clients);
}

void enforcement::stepped(const snapshot& now, const step& s) {
    switch (s.what) {
    case step::kind::started:
        return;
    case step::kind::resynced:
        lay_out(now);
        return;
    case step::kind::reconfigured:
        if (!laid_out_) return;
        // A renamed table: the old one goes, the new one is laid out.
        if (enforcer_.layout().table != now.cfg->nft_table) enforcer_.remove();
        lay_out(now);
        return;
    case step::kind::rolled_over:
        if (active_) enforcer_.release_all();
        return;
    case step::kind::sampled:
        if (active_) enforcer_.retry();
        return;
    case step::kind::transition:
        // Before the first read-back, the read-back itself will tell.
        if (!active_) return;
        for (const auto& ch : s.changes) {
            if (!(ch.what & client_change::mark)) continue;
            const client* c = now.find(ch.key);
            if (c && c->over_quota)
                enforcer_.hold(held(*c));
            else if (auto ip = ch.key.ipv4())
                enforcer_.release(*ip);
        }
        return;
    }
}

void enforcement::shutdown(bool remove) {
    if (active_) enforcer_.shutdown(remove);
}

}  // namespace bwd
