#include "tools/bwd/enforce/action.h"

#include <array>

namespace bwd::enforce {
namespace {

struct rate_unit {
    std::string_view name;
    uint64_t bits;  // bits per second that one of the unit stands for
};

constexpr std::array<rate_unit, 11> kUnits{{
    {"bit/s", 1},
    {"kbit/s", 1'000},
    {"Mbit/s", 1'000'000},
    {"Gbit/s", 1'000'000'000},
    {"B/s", 8},
    {"kB/s", 8'000},
    {"MB/s", 8'000'000},
    {"GB/s", 8'000'000'000},
    {"KiB/s", 8ull << 10},
    {"MiB/s", 8ull << 20},
    {"GiB/s", 8ull << 30},
}};

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Bytes per second, rounded down, in 64-bit arithmetic (32-bit routers
// have no wider type): the number is split into its whole part and up to
// nine decimals.
uint64_t parse_rate(std::string_view text) {
    std::string_view s = trim(text);
    size_t i = 0;
    uint64_t whole = 0, fraction = 0;  // fraction: in billionths
    unsigned decimals = 0, digits = 0;
    bool point = false, too_large = false;
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c == '.' && !point) {
            point = true;
        } else if (c >= '0' && c <= '9') {
            ++digits;
            if (!point) {
                too_large = too_large || __builtin_mul_overflow(whole, 10, &whole) ||
                            __builtin_add_overflow(whole, uint64_t(c - '0'), &whole);
            } else if (++decimals > 9) {
                throw action_error("rate " + quoted(text) + " has more than 9 decimals");
            } else {
                fraction = fraction * 10 + uint64_t(c - '0');
            }
        } else {
            break;
        }
    }
    if (digits == 0)
        throw action_error("invalid rate " + quoted(text) + ": expected a number and a unit, such as 1 Mbit/s");
    for (unsigned d = decimals; d < 9; ++d) fraction *= 10;
    std::string_view unit = trim(s.substr(i));
    const rate_unit* u = nullptr;
    for (const auto& k : kUnits)
        if (k.name == unit) u = &k;
    if (!u)
        throw action_error("invalid rate " + quoted(text) + ": unknown unit " + quoted(unit) +
                           "; units are bit/s, kbit/s, Mbit/s, Gbit/s, B/s, kB/s, MB/s, GB/s, "
                           "KiB/s, MiB/s, GiB/s");
    // bytes = (whole + fraction / 1e9) * bits / 8, rounded down.
    constexpr uint64_t kBillion = 1'000'000'000;
    uint64_t whole_bits = 0;
    too_large = too_large || __builtin_mul_overflow(whole, u->bits, &whole_bits) || whole_bits / 8 > kMaxRate;
    if (too_large) throw action_error("rate " + quoted(text) + " is out of range: from 1 kbit/s to 100 Gbit/s");
    const uint64_t bytes = whole_bits / 8 + ((whole_bits % 8) * kBillion + fraction * u->bits) / (8 * kBillion);
    if (bytes < kMinRate || bytes > kMaxRate)
        throw action_error("rate " + quoted(text) + " is out of range: from 1 kbit/s to 100 Gbit/s");
    return bytes;
}

}  // namespace

action parse_action(std::string_view text) {
    std::string_view s = trim(text);
    if (s == "notify") return {action_kind::notify, 0};
    if (s == "block") return {action_kind::block, 0};
    if (s.starts_with("throttle") && (s.size() == 8 || s[8] == ' ' || s[8] == '\t')) {
        std::string_view rate = trim(s.substr(8));
        if (rate.empty()) throw action_error("throttle needs a rate, such as \"throttle 1 Mbit/s\"");
        return {action_kind::throttle, parse_rate(rate)};
    }
    throw action_error("unknown action " + quoted(text) + ": expected notify, block or throttle RATE");
}

std::string describe(const action& a) {
    switch (a.kind) {
    case action_kind::notify: return "notify";
    case action_kind::block: return "block";
    case action_kind::throttle: {
        // The largest bit unit that gives a whole number, else bytes.
        const uint64_t bits = a.bytes_per_second * 8;
        for (const char* unit : {"Gbit/s", "Mbit/s", "kbit/s"}) {
            uint64_t per = 1;
            for (const auto& k : kUnits)
                if (k.name == unit) per = k.bits;
            if (bits % per == 0) return "throttle " + std::to_string(bits / per) + " " + unit;
        }
        return "throttle " + std::to_string(a.bytes_per_second) + " B/s";
    }
    }
    return "?";
}

}  // namespace bwd::enforce
