#include "tools/bwctl/module_advice.h"

namespace bwctl {

std::optional<manager::module_state> module_state_of(manager::session& s) {
    try {
        return s.state();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<manager::subnet> module_subnet(manager::session& s) {
    auto state = module_state_of(s);
    if (!state || !state->lan) return std::nullopt;
    return manager::subnet{state->lan->network, state->lan->mask};
}

std::vector<manager::subnet> module_networks(manager::session& s) {
    try {
        std::vector<manager::subnet> out;
        for (const auto& n : s.networks()) out.push_back({n.network, n.mask});
        return out;
    } catch (const std::exception&) {
        if (auto one = module_subnet(s)) return {*one};
        return {};
    }
}

}  // namespace bwctl
