#include "tools/bwctl/printers.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <vector>

#include "tools/bwctl/json_writer.h"

namespace bwctl {

void print_event(std::ostream& out, const output_style& style, const manager::event& ev) {
    if (style.json) {
        json_writer j(style.pretty);
        j.begin_object().field("event", manager::event_name(ev.kind));
        if (ev.ip) j.field("ip", manager::format_ipv4(*ev.ip));
        if (ev.id) j.field("id", *ev.id);
        if (ev.mac) j.field("mac", *ev.mac);
        j.end_object();
        out << j.text() << '\n';
    } else {
        out << manager::event_name(ev.kind);
        if (ev.ip) out << ' ' << manager::format_ipv4(*ev.ip);
        if (ev.id) out << " id " << *ev.id;
        if (ev.mac) out << " mac " << *ev.mac;
        out << '\n';
    }
    out.flush();
}

std::string format_bytes(uint64_t n) {
    if (n < 1024) return std::to_string(n) + " B";
    static constexpr std::array<const char*, 6> units{"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    long double v = n;
    size_t u = 0;
    v /= 1024;
    // Move up while the value would print as 1024.0 or more.
    while (u + 1 < units.size() && std::round(v * 10) >= 1024 * 10) {
        v /= 1024;
        ++u;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1Lf %s", v, units[u]);
    return buf;
}

void print_status(std::ostream& out, const output_style& style,
                  std::span<const manager::status_entry> entries) {
    if (style.json) {
        json_writer j(style.pretty);
        j.begin_array();
        for (const auto& e : entries) {
            j.begin_object()
                .field("ip", manager::format_ipv4(e.ip))
                .field("mac", manager::format_mac(e.mac))
                .field("down_bytes", e.down_bytes)
                .field("up_bytes", e.up_bytes)
                .field("over_quota", e.over_quota())
                .end_object();
        }
        j.end_array();
        out << j.text() << '\n';
        return;
    }
    using row = std::array<std::string, 5>;
    std::vector<row> rows{{"ADDRESS", "MAC", "DOWNLOAD", "UPLOAD", "STATE"}};
    for (const auto& e : entries)
        rows.push_back({manager::format_ipv4(e.ip), manager::format_mac(e.mac), format_bytes(e.down_bytes),
                        format_bytes(e.up_bytes), e.over_quota() ? "over-quota" : "ok"});
    std::array<size_t, 5> width{};
    for (const auto& r : rows)
        for (size_t c = 0; c < r.size(); ++c) width[c] = std::max(width[c], r[c].size());
    for (const auto& r : rows) {
        std::string line;
        for (size_t c = 0; c < r.size(); ++c) {
            // Counts are right-aligned so that their units line up.
            bool right = c == 2 || c == 3;
            std::string pad(width[c] - r[c].size(), ' ');
            if (c > 0) line += "  ";
            line += right ? pad + r[c] : (c + 1 < r.size() ? r[c] + pad : r[c]);
        }
        out << line << '\n';
    }
}

}  // namespace bwctl
