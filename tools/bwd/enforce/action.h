// What the daemon does with a client over its quota, chosen per rule of the
// configuration: record it only, drop its forwarded traffic, or hold its
// forwarded traffic to a rate in each direction.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace bwd::enforce {

enum class action_kind { notify, block, throttle };

struct action {
    action_kind kind = action_kind::notify;
    uint64_t bytes_per_second = 0;  // throttle: per client and direction

    bool operator==(const action&) const = default;
};

class action_error : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// "notify", "block" or "throttle RATE", RATE a number (decimals allowed)
// and a unit: bit/s, kbit/s, Mbit/s, Gbit/s (powers of 1000), B/s, kB/s,
// MB/s, GB/s (powers of 1000) or KiB/s, MiB/s, GiB/s (powers of 1024);
// "1 Mbit/s" is 125000 bytes per second.  Throws action_error naming the
// fault.
action parse_action(std::string_view text);

// The form parse_action reads: "notify", "block", "throttle 1 Mbit/s"
// (in the largest unit of bits that gives a whole number, else in B/s).
std::string describe(const action& a);

// The slowest and fastest rates taken: below 1 kbit/s no packet of a full
// MTU would ever pass; above 100 Gbit/s is no throttle.
inline constexpr uint64_t kMinRate = 125;
inline constexpr uint64_t kMaxRate = 12'500'000'000;

}  // namespace bwd::enforce
