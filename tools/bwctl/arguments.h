// Parsing of bwctl's arguments: subnets, quotas, rules, reset targets.
// Each parser throws usage_error with a message that names the bad value.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tools/manager/address.h"
#include "tools/manager/reset_requests.h"
#include "tools/manager/rule.h"

namespace bwctl {

// A mistake in what the user typed: exit status 2.
class usage_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct subnet {
    manager::ipv4 network;
    manager::ipv4 mask;
};
// NETWORK/PREFIX with no host bits set.
subnet parse_cidr(std::string_view text);

// A whole number with an optional unit (B, K/KiB, M/MiB, G/GiB, T/TiB in
// powers of 1024; kB, MB, GB, TB in powers of 1000), or "none": the KiB
// that travel.  0 and "none" mean no quota.  Values that are not a whole
// number of KiB, or that the module could not hold, are refused.
uint64_t parse_quota(std::string_view text);

// The words after "rule add": mac MAC | ip ADDR | range ADDR-ADDR, then
// up Q and down Q in any order, each at most once.
manager::rule parse_rule(std::span<const std::string> words);

// MAC ADDR pairs.
std::vector<manager::reset_target> parse_reset_targets(std::span<const std::string> words);

// A positive whole number, for options such as --count.
uint64_t parse_count(std::string_view option, std::string_view text);

}  // namespace bwctl
