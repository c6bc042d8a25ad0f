// Which installed rule covers a client, decided as the module decides it:
// a MAC rule before an address rule before a range rule before a subnet
// rule, and among rules
// of one kind the one installed last.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "tools/manager/address.h"
#include "tools/manager/rule.h"

namespace manager {

// `rules` in the order they were installed.  The index of the covering
// rule; none when no rule covers the client.
std::optional<size_t> covering_rule(std::span<const rule> rules, const ipv4& ip,
                                    const std::optional<mac_address>& mac);

}  // namespace manager
