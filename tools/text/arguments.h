// Parsing of bwctl's arguments: subnets, quotas, rules, reset targets.
// Each parser throws usage_error with a message that names the bad value.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "uapi/bandwidth.h"
#include "tools/manager/address.h"
#include "tools/manager/reset_requests.h"
#include "tools/manager/rule.h"

namespace bwctl {

// A mistake in what the user typed: exit status 2.
class usage_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using subnet = manager::subnet;
// NETWORK/PREFIX with no host bits set.
subnet parse_cidr(std::string_view text);

// A quota as given and as it travels.
struct quota_amount {
    uint64_t kib = 0;    // what the module gets; 0: no quota
    uint64_t bytes = 0;  // what was asked for; not a whole KiB when rounded up
    bool rounded() const { return bytes % BW_QUOTA_UNIT != 0; }
};

// A whole number with an optional unit, or "none".  Units, in any case:
// B; K, Ki, KiB, M, Mi, MiB, G, Gi, GiB, T, Ti, TiB (powers of 1024); KB,
// MB, GB, TB (powers of 1000).  Quotas travel in whole KiB, so a value that
// is not one is rounded up to the next.  0 and "none" mean no quota; values
// the module could not hold are refused.
quota_amount parse_quota_amount(std::string_view text);
// parse_quota_amount(text).kib.
uint64_t parse_quota(std::string_view text);

// The words after "rule add": mac MAC | ip ADDR | range ADDR-ADDR |
// subnet CIDR, then
// up Q and down Q in any order, each at most once.  `notes`, when given,
// gets one message for each quota that was rounded up and for each
// direction left to the module's default quota, each starting "note:" or
// "warning:".
manager::rule parse_rule(std::span<const std::string> words, std::vector<std::string>* notes = nullptr);

// "warning: ..." when a rule cannot match any client of `lan`, or lies
// partly outside it; with several networks, when it lies inside none.
std::optional<std::string> subnet_warning(const manager::rule& r, const subnet& lan);
std::optional<std::string> subnet_warning(const manager::rule& r, std::span<const subnet> lans);

// MAC ADDR pairs.
std::vector<manager::reset_target> parse_reset_targets(std::span<const std::string> words);

// A positive whole number, for options such as --count.
uint64_t parse_count(std::string_view option, std::string_view text);

}  // namespace bwctl
