#include "tools/manager/rule.h"

namespace manager {

subnet_fit fit_in_subnet(const rule& r, const subnet& s) {
    switch (r.kind) {
    case match_kind::mac:
        return subnet_fit::inside;
    case match_kind::ip:
        return s.contains(r.first) ? subnet_fit::inside : subnet_fit::outside;
    case match_kind::range:
        break;
    case match_kind::subnet: {
        const subnet r_net{r.first, r.last};
        if (s.contains(r.first) && r.last.value() >= s.mask.value()) return subnet_fit::inside;
        if (r_net.contains(s.network)) return subnet_fit::partly;
        return subnet_fit::outside;
    }
    }
    uint32_t first = r.first.value(), last = r.last.value();
    uint32_t lo = s.network.value(), hi = s.last().value();
    if (first >= lo && last <= hi) return subnet_fit::inside;
    if (last < lo || first > hi) return subnet_fit::outside;
    return subnet_fit::partly;
}

}  // namespace manager
