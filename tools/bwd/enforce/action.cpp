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

// Bytes per second, rounded down.
uint64_t parse_rate(std::string_view text) {
    std::string_view s = trim(text);
    size_t i = 0;
    unsigned __int128 mantissa = 0;
    unsigned decimals = 0, digits = 0;
    bool point = false;
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c == '.' && !point) {
            point = true;
        } else if (c >= '0' && c <= '9') {
            if (++digits > 19) throw action_error("rate " + quoted(text) + " has too many digits");
            mantissa = mantissa * 10 + unsigned(c - '0');
            if (point) ++decimals;
        } else {
            break;
        }
    }
    if (digits == 0)
        throw action_error("invalid rate " + quoted(text) + ": expected a number and a unit, such as 1 Mbit/s");
    std::string_view unit = trim(s.substr(i));
    const rate_unit* u = nullptr;
    for (const auto& k : kUnits)
        if (k.name == unit) u = &k;
    if (!u)
        throw action_error("invalid rate " + quoted(text) + ": unknown unit " + quoted(unit) +
                           "; units are bit/s, kbit/s, Mbit/s, Gbit/s, B/s, kB/s, MB/s, GB/s, "
                           "KiB/s, MiB/s, GiB/s");
    unsigned __int128 scale = 8;
    for (unsigned d = 0; d < decimals; ++d) scale *= 10;
    unsigned __int128 bytes = mantissa * u->bits / scale;
    if (bytes < kMinRate || bytes > kMaxRate)
        throw action_error("rate " + quoted(text) + " is out of range: from 1 kbit/s to 100 Gbit/s");
    return uint64_t(bytes);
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
