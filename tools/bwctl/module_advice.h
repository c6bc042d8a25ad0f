// What the module says of itself, for the advice bwctl adds to a command:
// none when it cannot say (an older module, a refused request), so that
// advice never makes a command fail.
#pragma once

#include <optional>
#include <vector>

#include "tools/manager/address.h"
#include "tools/manager/records.h"
#include "tools/manager/session.h"

namespace bwctl {

std::optional<manager::module_state> module_state_of(manager::session& s);
// The LAN subnet the module counts, if it has one.
std::optional<manager::subnet> module_subnet(manager::session& s);
// Every LAN network the module counts: its list, or its one subnet when it
// is a module without several networks.
std::vector<manager::subnet> module_networks(manager::session& s);

}  // namespace bwctl
