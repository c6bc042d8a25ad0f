#include "tools/bwd/thresholds.h"

#include "tools/bwd/config.h"
#include "tools/text/printers.h"

namespace bwd {
namespace {

// used * 100 >= quota * percent without overflow (quotas reach 2^64 and
// routers' compilers may lack 128-bit integers): percent < 100 keeps each
// part within the quota.
bool reached(uint64_t used, const std::optional<uint64_t>& quota, int percent) {
    if (!quota || *quota == 0) return false;
    const uint64_t p = uint64_t(percent);
    return used >= *quota / 100 * p + (*quota % 100 * p + 99) / 100;
}

}  // namespace

std::string crossing_line(const crossing& c) {
    // A device seen over IPv6 only has no address.
    const std::string who = (c.ip.empty() ? "device" : c.ip) + " " + c.mac;
    if (c.over) return "quota warning " + who + ": " + std::to_string(c.percent) + " % of a quota (over quota)";
    return "quota warning " + who + ": " + std::to_string(c.percent) + " % of the " +
           (c.up ? "upload" : "download") + " quota (" + bwctl::format_bytes(c.used) + " of " +
           bwctl::format_bytes(c.quota) + ")";
}

void threshold_watch::start_period(int64_t period, const std::vector<std::pair<int64_t, int>>& told) {
    period_ = period;
    told_ = {told.begin(), told.end()};
}

std::vector<crossing> threshold_watch::check(const snapshot& s) {
    std::vector<crossing> out;
    if (!s.cfg) return out;
    for (const auto& c : s.clients) {
        if (c->db_id == 0 || !c->rule || *c->rule >= s.cfg->warn.size()) continue;
        for (int p : s.cfg->warn[*c->rule]) {
            const bool down = reached(c->down_bytes, c->down_quota, p), up = reached(c->up_bytes, c->up_quota, p);
            // Over quota, a counter is past the whole quota: past every percent.
            if (!down && !up && !c->over_quota) continue;
            if (!told_.insert({c->db_id, p}).second) continue;
            if (!down && !up) {
                out.push_back({c->db_id, c->ip_text, c->mac_text, p, false, 0, 0, true});
                continue;
            }
            out.push_back({c->db_id, c->ip_text, c->mac_text, p, !down, down ? c->down_bytes : c->up_bytes,
                           down ? *c->down_quota : *c->up_quota});
        }
    }
    return out;
}

}  // namespace bwd
