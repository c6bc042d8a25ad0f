#include "tools/bwd/enforce/offload_watch.h"

#include <algorithm>

namespace bwd::enforce {

offload_watch::offload_watch(nft_runner& nft, conntrack_opener open_conntrack, log_sink log,
                             route_flusher flush_routes)
    : nft_(nft),
      open_conntrack_(std::move(open_conntrack)),
      log_(std::move(log)),
      flush_routes_(std::move(flush_routes)) {}

bool offload_watch::poll(const std::string& own_table) {
    nft_result r = nft_.run("list flowtables");
    if (!r.ok) {
        // Said once; what was known stays.
        std::string message = "nftables: cannot list the flowtables: " + r.error;
        if (message != last_error_) log_(log_level::warning, message);
        last_error_ = message;
        return false;
    }
    last_error_.clear();
    std::vector<offload::flowtable> now = offload::parse_flowtables(r.output);
    // The daemon's own tables (inet TABLE and TABLE_offload) hold
    // flowtables on no device, which offload nothing.
    std::erase_if(now, [&own_table](const offload::flowtable& f) {
        return f.family == "inet" && (f.table == own_table || f.table == own_table + "_offload");
    });
    if (now == flowtables_) return false;
    auto among = [](const std::vector<offload::flowtable>& v, const offload::flowtable& f) {
        return std::find(v.begin(), v.end(), f) != v.end();
    };
    for (const auto& f : flowtables_)
        if (!among(now, f))
            log_(log_level::info, "offload: " + offload::describe(f) +
                                      " is gone: the forward hook sees those flows again");
    for (const auto& f : now)
        if (!among(flowtables_, f))
            log_(f.hardware || !f.counter ? log_level::warning : log_level::info,
                 "offload: " + offload::describe(f) + ": " + offload::consequence(f));
    flowtables_ = std::move(now);
    return true;
}

bool offload_watch::countable() const {
    return std::any_of(flowtables_.begin(), flowtables_.end(),
                       [](const offload::flowtable& f) { return f.counter && !f.hardware; });
}

long offload_watch::take_off_fast_path(const manager::ipv4& ip, entries e) {
    if (flowtables_.empty()) return 0;
    std::string error;
    if (!conntrack_) conntrack_ = open_conntrack_(error);
    std::vector<offload::tracked_flow> flows;
    long deleted = -1;
    if (conntrack_ && conntrack_->ipv4_flows(flows, error)) {
        bool offloaded = std::any_of(flows.begin(), flows.end(), [&ip](const offload::tracked_flow& f) {
            return f.offloaded && (f.orig_src == ip || f.orig_dst == ip || f.reply_src == ip || f.reply_dst == ip);
        });
        if (!offloaded || flush_routes_(error)) deleted = e == entries::keep ? 0 : conntrack_->forget(ip, error);
    }
    if (deleted < 0) {
        log_(log_level::error, "offload: cannot take the flows of " + manager::format_ipv4(ip) +
                                   " off the fast path: " + error);
        conntrack_.reset();
    }
    return deleted;
}

}  // namespace bwd::enforce
