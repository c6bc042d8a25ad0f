#include "tools/text/printers.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <tuple>
#include <vector>

#include "tools/text/json_writer.h"

namespace bwctl {

void print_table(std::ostream& out, const std::vector<std::vector<std::string>>& rows,
                 std::initializer_list<size_t> right) {
    print_table(out, rows, std::span<const size_t>(right.begin(), right.size()));
}

void print_table(std::ostream& out, const std::vector<std::vector<std::string>>& rows,
                 std::span<const size_t> right) {
    std::vector<size_t> width;
    for (const auto& r : rows) {
        width.resize(std::max(width.size(), r.size()));
        for (size_t c = 0; c < r.size(); ++c) width[c] = std::max(width[c], r[c].size());
    }
    for (const auto& r : rows) {
        std::string line;
        for (size_t c = 0; c < r.size(); ++c) {
            bool to_right = std::find(right.begin(), right.end(), c) != right.end();
            std::string pad(width[c] - r[c].size(), ' ');
            if (c > 0) line += "  ";
            line += to_right ? pad + r[c] : (c + 1 < r.size() ? r[c] + pad : r[c]);
        }
        out << line << '\n';
    }
}

void print_event(std::ostream& out, const output_style& style, const manager::event& ev, std::optional<int64_t> when) {
    if (style.json) {
        json_writer j(style.pretty);
        j.begin_object();
        if (when) j.field("time", *when);
        j.field("event", manager::event_name(ev.kind));
        if (ev.ip) j.field("ip", manager::format_ipv4(*ev.ip));
        if (ev.id) j.field("id", *ev.id);
        if (ev.mac) j.field("mac", *ev.mac);
        j.end_object();
        out << j.text() << '\n';
    } else {
        if (when) {
            std::tm local{};
            const time_t t = time_t(*when);
            localtime_r(&t, &local);
            char stamp[40];
            std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S%z ", &local);
            out << stamp;
        }
        out << manager::event_name(ev.kind);
        if (ev.ip) out << ' ' << manager::format_ipv4(*ev.ip);
        if (ev.id) out << " id " << *ev.id;
        if (ev.mac) out << " mac " << *ev.mac;
        out << '\n';
    }
    out.flush();
}

std::string csv_cell(std::string_view text) {
    std::string cell;
    if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) cell = "'";
    cell += text;
    if (cell.find_first_of(",\"\r\n") == std::string::npos) return cell;
    std::string quoted = "\"";
    for (char c : cell) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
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
                  std::span<const manager::status_entry> entries, const manager::host_names* names,
                  const network_namer& network, std::span<const quota_standing> quotas) {
    const bool with_quotas = !quotas.empty() && quotas.size() == entries.size();
    auto host = [&](const manager::status_entry& e) { return names ? names->lookup(e.ip, e.mac) : std::string(); };
    if (style.json) {
        json_writer j(style.pretty);
        j.begin_array();
        for (const auto& e : entries) {
            j.begin_object()
                .field("ip", manager::format_ipv4(e.ip))
                .field("mac", manager::format_mac(e.mac));
            if (network) j.field("network", network(e.ip));
            j.field("host", host(e));
            j.field("down_bytes", e.down_bytes)
                .field("up_bytes", e.up_bytes)
                .field("over_quota", e.over_quota());
            if (with_quotas) quota_fields(j, quotas[size_t(&e - entries.data())]);
            j.end_object();
        }
        j.end_array();
        out << j.text() << '\n';
        return;
    }
    std::vector<std::vector<std::string>> rows{{"ADDRESS", "MAC", "DOWNLOAD", "UPLOAD"}};
    if (with_quotas)
        for (auto& h : quota_headers()) rows[0].push_back(h);
    rows[0].push_back("STATE");
    for (size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        rows.push_back({manager::format_ipv4(e.ip), manager::format_mac(e.mac), format_bytes(e.down_bytes),
                        format_bytes(e.up_bytes)});
        if (with_quotas)
            for (auto& cell : quota_cells(quotas[i])) rows.back().push_back(cell);
        rows.back().push_back(e.over_quota() ? "over-quota" : "ok");
    }
    if (names) {
        rows[0].insert(rows[0].begin(), "HOST");
        for (size_t i = 0; i < entries.size(); ++i) {
            std::string h = host(entries[i]);
            rows[i + 1].insert(rows[i + 1].begin(), h.empty() ? "-" : h);
        }
    }
    if (network) {
        rows[0].insert(rows[0].begin(), "NETWORK");
        for (size_t i = 0; i < entries.size(); ++i) rows[i + 1].insert(rows[i + 1].begin(), network(entries[i].ip));
    }
    // Counts are right-aligned so that their units line up.
    const size_t c = (names ? 3 : 2) + (network ? 1 : 0);
    if (with_quotas) print_table(out, rows, {c, c + 1, c + 2, c + 3, c + 4, c + 5, c + 6});
    else print_table(out, rows, {c, c + 1});
}

namespace {

const char* store_name(manager::record_store s) {
    return s == manager::record_store::tree ? "tree" : s == manager::record_store::device ? "device" : "slot";
}

}  // namespace

void print_records(std::ostream& out, const output_style& style,
                   std::span<const manager::record_state> records) {
    auto store = store_name;
    // The IPv6 parts only where the module counts IPv6, so that an IPv4-only
    // module's records print as they always did.
    bool ipv6 = std::any_of(records.begin(), records.end(), [](const manager::record_state& r) {
        return r.down6_bytes || r.up6_bytes || r.store == manager::record_store::device;
    });
    if (style.json) {
        json_writer j(style.pretty);
        j.begin_array();
        for (const auto& r : records) {
            j.begin_object()
                .field("ip", manager::format_ipv4(r.ip))
                .field("mac", manager::format_mac(r.mac))
                .field("down_bytes", r.down_bytes)
                .field("up_bytes", r.up_bytes)
                .field("down_quota", r.down_limit)
                .field("up_quota", r.up_limit)
                .field("id", uint64_t(r.id))
                .field("over_quota", r.over_quota)
                .field("store", std::string_view(store(r.store)))
                .field("last_seen", r.last_seen);
            if (ipv6) j.field("down6_bytes", r.down6_bytes).field("up6_bytes", r.up6_bytes);
            j.end_object();
        }
        j.end_array();
        out << j.text() << '\n';
        return;
    }
    std::vector<std::vector<std::string>> rows{
        {"ADDRESS", "MAC", "DOWN", "UP", "DOWN_QUOTA", "UP_QUOTA", "ID", "STATE", "STORE", "LAST_SEEN"}};
    if (ipv6) rows[0].insert(rows[0].end(), {"DOWN6", "UP6"});
    for (const auto& r : records) {
        rows.push_back({manager::format_ipv4(r.ip), manager::format_mac(r.mac), std::to_string(r.down_bytes),
                        std::to_string(r.up_bytes), std::to_string(r.down_limit), std::to_string(r.up_limit),
                        std::to_string(r.id), r.over_quota ? "over-quota" : "ok", store(r.store),
                        std::to_string(r.last_seen)});
        if (ipv6) rows.back().insert(rows.back().end(), {std::to_string(r.down6_bytes), std::to_string(r.up6_bytes)});
    }
    if (ipv6)
        print_table(out, rows, {2, 3, 4, 5, 6, 9, 10, 11});
    else
        print_table(out, rows, {2, 3, 4, 5, 6, 9});
}

void print_addresses(std::ostream& out, const output_style& style,
                     std::span<const manager::learned_address> addresses) {
    std::vector<manager::learned_address> sorted(addresses.begin(), addresses.end());
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        return std::tie(a.mac, a.addr) < std::tie(b.mac, b.addr);
    });
    if (style.json) {
        json_writer j(style.pretty);
        j.begin_array();
        for (const auto& a : sorted)
            j.begin_object()
                .field("address", manager::format_ipv6(a.addr))
                .field("mac", manager::format_mac(a.mac))
                .field("ip", manager::format_ipv4(a.ip))
                .field("store", std::string_view(store_name(a.store)))
                .field("idle", uint64_t(a.idle))
                .end_object();
        j.end_array();
        out << j.text() << '\n';
        return;
    }
    std::vector<std::vector<std::string>> rows{{"ADDRESS6", "MAC", "RECORD", "STORE", "IDLE"}};
    for (const auto& a : sorted)
        rows.push_back({manager::format_ipv6(a.addr), manager::format_mac(a.mac), manager::format_ipv4(a.ip),
                        store_name(a.store), std::to_string(a.idle)});
    print_table(out, rows, {4});
}

void print_module_state(std::ostream& out, const output_style& style, const manager::module_state& s,
                        const std::vector<offload::flowtable>* flowtables) {
    // CIDR, unless another manager set a mask that is not a prefix.
    std::string lan;
    if (s.lan) {
        const uint32_t mask = s.lan->mask.value();
        lan = (mask & (~mask >> 1)) == 0 ? manager::format_subnet({s.lan->network, s.lan->mask})
                                         : manager::format_ipv4(s.lan->network) + "/" + manager::format_ipv4(s.lan->mask);
    }
    if (style.json) {
        json_writer j(style.pretty);
        j.begin_object();
        if (s.lan) j.field("subnet", lan);
        // The instance is a 64-bit value, past what a JSON number holds
        // exactly in most readers (2^53): a string of its decimal digits.
        j.field("started", s.started).field("rules", uint64_t(s.rules)).field("instance", std::to_string(s.instance));
        if (s.ipv6_lan)
            j.field("ipv6_lan", uint64_t(s.ipv6_lan))
                .field("ipv6_devices", uint64_t(s.ipv6_devices))
                .field("ipv6_unattributed_down", s.ipv6_unattributed_down)
                .field("ipv6_unattributed_up", s.ipv6_unattributed_up);
        if (flowtables) {
            j.key("flowtables").begin_array();
            for (const auto& f : *flowtables) {
                j.begin_object().field("family", f.family).field("table", f.table).field("name", f.name);
                j.key("devices").begin_array();
                for (const auto& d : f.devices) j.string(d);
                j.end_array()
                    .field("offload", std::string(f.hardware ? "hardware" : "software"))
                    .field("counter", f.counter)
                    .field("meaning", offload::consequence(f))
                    .end_object();
            }
            j.end_array();
        }
        j.field("length", s.wire_length ? "wire" : "packet").end_object();
        out << j.text() << '\n';
        return;
    }
    out << "subnet " << (s.lan ? lan : "none") << '\n'
        << "started " << (s.started ? "yes" : "no") << '\n'
        << "rules " << s.rules << '\n'
        << "instance " << s.instance << '\n'
        << "length " << (s.wire_length ? "wire" : "packet") << '\n';
    if (flowtables)
        for (const auto& f : *flowtables) out << offload::describe(f) << ": " << offload::consequence(f) << '\n';
    if (s.ipv6_lan)
        out << "ipv6 lan " << s.ipv6_lan << '\n'
            << "ipv6 devices " << s.ipv6_devices << '\n'
            << "ipv6 unattributed " << s.ipv6_unattributed_down << " down " << s.ipv6_unattributed_up << " up\n";
}

}  // namespace bwctl
