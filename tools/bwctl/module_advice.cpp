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

}  // namespace bwctl
