#include "tools/bwd/usage_publisher.h"

#include "uapi/bandwidth.h"
#include "tools/bwd/enforcement.h"
#include "tools/manager/rule_match.h"

namespace bwd {

std::optional<uint64_t> quota_bytes(const std::optional<uint64_t>& kib, bool covered) {
    if (!covered) return std::nullopt;
    if (!kib) return BW_QUOTA_DEFAULT_BYTES;
    if (*kib == 0) return std::nullopt;
    return *kib * 1024;
}

usage_publisher::usage_publisher(daemon& d, http::view_board& board, const enforcement* enforcer)
    : daemon_(d), board_(board), enforcer_(enforcer), names_(d.configuration().name_sources) {
    names_.refresh();
}

void usage_publisher::over_quota(const client_transition&) {
    ++over_;
    publish();
}

void usage_publisher::released(const client_transition&) {
    ++released_;
    publish();
}

void usage_publisher::resynced(int64_t, const std::string&, size_t transitions) {
    ++resyncs_;
    resync_transitions_ += transitions;
    publish();
}

void usage_publisher::sampled(int64_t) {
    names_.refresh();
    publish();
}

void usage_publisher::reconfigured(const config& next) {
    if (next.name_sources != names_.sources()) names_ = manager::hostnames(next.name_sources);
    names_.refresh();
    publish();
}

void usage_publisher::publish() {
    std::optional<period_row> period = daemon_.current_period();
    if (!period) return;
    const config& c = daemon_.configuration();
    auto v = std::make_shared<http::usage_view>();
    v->time = daemon_.now();
    v->period_start = period->start;
    if (period->end != kNever) v->period_end = period->end;
    v->period_rule = describe(c.period);
    for (const auto& n : c.networks) v->networks.push_back(n.name);
    for (const auto& u : daemon_.current_usage()) {
        http::client_view cv;
        cv.id = u.client;
        cv.ip = u.ip;
        cv.mac = u.mac;
        cv.up_bytes = u.up_bytes;
        cv.down_bytes = u.down_bytes;
        cv.over_quota = u.over_quota;
        auto ip = manager::parse_ipv4(u.ip);
        auto mac = manager::parse_mac(u.mac);
        if (ip) {
            cv.host = names_.lookup(*ip, mac);
            if (const named_network* n = network_of(c.networks, *ip)) cv.network = n->name;
            auto rule = manager::covering_rule(c.rules, *ip, mac);
            cv.up_quota = quota_bytes(rule ? c.rules[*rule].up_kib : std::nullopt, rule.has_value());
            cv.down_quota = quota_bytes(rule ? c.rules[*rule].down_kib : std::nullopt, rule.has_value());
            if (enforcer_) cv.action = enforce::describe(enforcer_->action_for(u.ip, u.mac));
        }
        v->clients.push_back(std::move(cv));
    }
    v->over_quota_events = over_;
    v->release_events = released_;
    v->resyncs = resyncs_;
    v->resync_transitions = resync_transitions_;
    v->enforcement_in_step = !enforcer_ || enforcer_->in_step();
    board_.publish(std::move(v));
}

}  // namespace bwd
