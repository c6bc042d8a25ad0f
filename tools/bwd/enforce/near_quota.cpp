#include "tools/bwd/enforce/near_quota.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace bwd::enforce {
namespace {

// Below this the fast paths are taken as idle: nobody is near enough.
constexpr double kIdle = 1000;

client_credit plus(const client_credit& a, const client_credit& b) { return {a.up + b.up, a.down + b.down}; }

// What is left of one quota; none without a quota.
std::optional<uint64_t> left(uint64_t used, uint64_t limit) {
    if (limit == 0) return std::nullopt;
    return limit > used ? limit - used : 0;
}

}  // namespace

void near_quota::observe(const std::map<manager::ipv4, client_credit>& credits, double seconds) {
    if (seconds > 0) peak_ *= std::exp2(-seconds / kHalfLifeSeconds);
    for (const auto& [ip, c] : credits) {
        auto before = last_.find(ip);
        client_credit two = before == last_.end() ? c : plus(c, before->second);
        peak_ = std::max(peak_, double(std::max(two.up, two.down)));
    }
    // A client this reading did not credit carried nothing in it.
    last_ = credits;
    if (peak_ < kIdle) peak_ = 0;
}

bool near_quota::watching() const { return peak_ > 0 || !pinned_.empty(); }

near_quota::change near_quota::decide(const std::vector<manager::record_state>& records) {
    change out;
    const double lead = this->lead();
    std::set<manager::ipv4> now;
    for (const auto& r : records) {
        if (r.ip == manager::ipv4{} || r.over_quota) continue;
        const bool was = pinned_.count(r.ip) > 0;
        // Twice the lead to be let go, so that a client does not come and
        // go with every reading.
        const double room = was ? 2 * lead : lead;
        bool near = false;
        for (auto l : {left(r.down_bytes, r.down_limit), left(r.up_bytes, r.up_limit)})
            near |= l && double(*l) < room;
        if (!near) continue;
        now.insert(r.ip);
        if (!was) out.pinned.push_back(r.ip);
    }
    for (const auto& ip : pinned_)
        if (!now.count(ip)) out.released.push_back(ip);
    pinned_ = std::move(now);
    return out;
}

}  // namespace bwd::enforce
