#include "tools/bwd/rates.h"

#include <algorithm>

namespace bwd {

void rate_ring::add(int64_t time, uint64_t up, uint64_t down) {
    if (!points_.empty()) {
        const point& last = points_.back();
        if (time < last.time || up < last.up || down < last.down) {
            points_.clear();
        } else if (points_.front().up == up && points_.front().down == down) {
            // Counts that stood still since the oldest reading: the latest
            // tells as much (an idle client costs one reading).
            points_.resize(1);
            if (points_.capacity() > 1) points_.shrink_to_fit();
            points_[0].time = time;
            return;
        } else if (time == last.time) {
            points_.pop_back();
        }
    }
    points_.push_back({time, up, down});
    // The newest reading at least a minute old starts the longest window;
    // anything older goes.
    size_t stale = 0;
    while (stale + 1 < points_.size() && points_[stale + 1].time <= time - kMinuteWindow) ++stale;
    points_.erase(points_.begin(), points_.begin() + std::ptrdiff_t(stale));
}

rate rate_ring::over(int64_t window) const {
    if (points_.size() < 2) return {};
    const point& now = points_.back();
    // The newest reading at least `window` old, else the oldest there is.
    auto from = points_.begin();
    for (auto it = points_.begin(); it != points_.end() && it->time <= now.time - window; ++it) from = it;
    const double span = double(now.time - from->time);
    if (span <= 0) return {};
    return {double(now.up - from->up) / span, double(now.down - from->down) / span};
}

}  // namespace bwd
