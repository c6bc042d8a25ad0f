#include "tools/period/quota_outlook.h"

#include <algorithm>
#include <cmath>

namespace bwd {

std::optional<quota_outlook> outlook(uint64_t used, std::optional<uint64_t> quota, int64_t period_start,
                                     int64_t period_end, int64_t now) {
    if (!quota || *quota == 0) return std::nullopt;
    quota_outlook o;
    o.quota = *quota;
    o.left = used < *quota ? *quota - used : 0;
    o.percent = 100.0 * double(used) / double(*quota);
    const int64_t elapsed = now - period_start;
    if (used == 0 || o.left == 0 || elapsed <= 0 || period_end <= now) return o;
    // left / (used / elapsed), rounded up; quotas reach 2^64.
#ifdef __SIZEOF_INT128__
    const unsigned __int128 more = ((unsigned __int128)o.left * uint64_t(elapsed) + used - 1) / used;
    if (more >= (unsigned __int128)(period_end - now)) return o;
#else
    // Without 128-bit integers (32-bit routers): a projection to the second
    // in long double is close enough.
    const long double more = std::ceil((long double)o.left * (long double)elapsed / (long double)used);
    if (more >= (long double)(period_end - now)) return o;
#endif
    o.runs_out = now + int64_t(more);
    return o;
}

std::optional<int64_t> earliest(const std::optional<quota_outlook>& a, const std::optional<quota_outlook>& b) {
    std::optional<int64_t> ta = a ? a->runs_out : std::nullopt, tb = b ? b->runs_out : std::nullopt;
    if (ta && tb) return std::min(*ta, *tb);
    return ta ? ta : tb;
}

}  // namespace bwd
