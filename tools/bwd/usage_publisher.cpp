#include "tools/bwd/usage_publisher.h"

#include "tools/bwd/config.h"

namespace bwd {

void publish_usage(http::view_board& board, const snapshot& now, bool actions, bool enforcement_in_step,
                   offload_view offload) {
    auto v = std::make_shared<http::usage_view>();
    v->time = now.time;
    v->rate_interval = now.cfg->rate_interval;
    v->rates_time = now.rates_time;
    v->period_start = now.period.start;
    if (now.period.end != kNever) v->period_end = now.period.end;
    v->period_rule = describe(now.cfg->period);
    for (const auto& n : now.cfg->networks) v->networks.push_back(n.name);
    v->ipv6 = now.cfg->ipv6;
    v->clients.reserve(now.clients.size());
    for (const auto& c : now.clients) {
        if (c->db_id == 0) continue;
        http::client_view cv;
        cv.id = c->db_id;
        cv.ip = c->ip_text;
        cv.mac = c->mac_text;
        cv.host = c->host;
        if (const named_network* n = network_of(now.cfg->networks, c->ip)) cv.network = n->name;
        cv.up_bytes = c->up_bytes;
        cv.down_bytes = c->down_bytes;
        cv.up6_bytes = c->up6_bytes;
        cv.down6_bytes = c->down6_bytes;
        cv.ipv6_addresses = c->ipv6_addresses;
        cv.up_quota = c->up_quota;
        cv.down_quota = c->down_quota;
        cv.over_quota = c->over_quota;
        cv.up_rate = c->up_rate;
        cv.down_rate = c->down_rate;
        cv.recent_up_rate = c->recent.up;
        cv.recent_down_rate = c->recent.down;
        cv.minute_up_rate = c->minute.up;
        cv.minute_down_rate = c->minute.down;
        v->lan_recent_up_rate += c->recent.up;
        v->lan_recent_down_rate += c->recent.down;
        v->lan_minute_up_rate += c->minute.up;
        v->lan_minute_down_rate += c->minute.down;
        cv.hour = {c->hour_start, c->hour_up, c->hour_down};
        if (actions) cv.action = enforce::describe(c->action);
        v->clients.push_back(std::move(cv));
    }
    v->over_quota_events = now.over_quota_events;
    v->release_events = now.release_events;
    v->resyncs = now.resyncs;
    v->resync_transitions = now.resync_transitions;
    v->notices_failed = now.notices_failed;
    v->notices_dropped = now.notices_dropped;
    v->enforcement_in_step = enforcement_in_step;
    v->flowtables = std::move(offload.flowtables);
    v->offloaded_bytes = offload.offloaded_bytes;
    board.publish(std::move(v));
}

}  // namespace bwd
