// bwctl usage: a period's per-client usage from bwd's database, opened
// read-only so that it never stands in the daemon's way.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <array>
#include <vector>

#include "tools/text/arguments.h"
#include "tools/bwctl/client_names.h"
#include "tools/bwctl/command.h"
#include "tools/names/names_config.h"
#include "tools/text/json_writer.h"
#include "tools/text/quota_columns.h"
#include "tools/period/period.h"
#include "tools/store/store.h"
#include "tools/manager/error.h"
#include "tools/manager/quote.h"
#include "tools/manager/regular_file.h"

namespace bwctl {
namespace {

constexpr char kDefaultStateDir[] = "/var/lib/bandwidth";

enum class format { text, json, csv };

struct usage_args {
    std::string period = "current";
    std::string db;  // empty: usage.db in the configuration's state_dir
    std::optional<format> style;
};

usage_args parse(std::span<const std::string> args, const environment& env) {
    usage_args u;
    if (!env.usage_database.empty()) u.db = env.usage_database;
    auto value = [&](size_t& i, std::string_view option) -> std::string {
        const std::string& a = args[i];
        if (a.size() > option.size() && a[option.size()] == '=') return a.substr(option.size() + 1);
        if (++i == args.size()) throw usage_error(std::string(option) + " needs a value");
        return args[i];
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--period" || a.starts_with("--period=")) {
            u.period = value(i, "--period");
        } else if (a == "--db" || a.starts_with("--db=")) {
            u.db = value(i, "--db");
        } else if (a == "-j" || a == "--json" || a == "--csv") {
            format f = a == "--csv" ? format::csv : format::json;
            if (u.style && *u.style != f) throw usage_error("-j and --csv exclude each other");
            u.style = f;
        } else {
            throw usage_error("unexpected argument \"" + a + "\"");
        }
    }
    if (u.period != "current" && u.period != "previous" && !bwd::parse_local_date(u.period))
        throw usage_error("invalid period \"" + u.period + "\": expected current, previous or YYYY-MM-DD");
    return u;
}

bwd::period_row find_period(bwd::store& db, const usage_args& u) {
    if (u.period == "current" || u.period == "previous") {
        auto newest = db.newest_periods(2);
        size_t want = u.period == "current" ? 0 : 1;
        if (newest.size() <= want) throw manager::error(ENOENT, u.db + ": no " + u.period + " period yet");
        return newest[want];
    }
    auto p = db.period_holding(*bwd::parse_local_date(u.period));
    if (!p) throw manager::error(ENOENT, u.db + ": no period holds " + u.period);
    return *p;
}

std::string period_line(const bwd::period_row& p) {
    return "period " + bwd::local_days(p.start, p.end) +
           (p.closed ? " (closed)" : " (open)");
}

// A client's name for the rows of `names`; "" when none is known.
std::string host_of(const manager::host_names& names, const bwd::usage_row& u) {
    // A device seen over IPv6 only is named by its MAC alone.
    auto ip = u.ip.empty() ? std::optional<manager::ipv4>(manager::ipv4{}) : manager::parse_ipv4(u.ip);
    return ip ? names.lookup(*ip, manager::parse_mac(u.mac)) : std::string();
}

std::string network_of(const network_namer& network, const bwd::usage_row& u) {
    auto ip = manager::parse_ipv4(u.ip);
    return ip ? network(*ip) : std::string("-");
}

// How the row stands against the quotas last known, at the period's pace
// until `now` (a closed period has no run-out time).
quota_standing standing(const bwd::period_row& p, const bwd::usage_row& u, int64_t now) {
    const int64_t at = p.closed ? p.end : now;
    return {bwd::outlook(u.down_bytes, u.down_quota, p.start, p.end, at),
            bwd::outlook(u.up_bytes, u.up_quota, p.start, p.end, at)};
}

// Whether the period holds IPv6 usage: its IPv6 parts are shown only then,
// so that an IPv4-only router's output stays as it was.
bool has_ipv6(const std::vector<bwd::usage_row>& rows) {
    return std::any_of(rows.begin(), rows.end(),
                       [](const bwd::usage_row& u) { return u.ip.empty() || u.up6_bytes || u.down6_bytes; });
}

// A field of the database as the table shows it: escaped and bounded, for
// the database may come from anywhere.
std::string shown(const std::string& field) {
    std::string e = manager::escaped(field, 40);
    return e == field ? field : "\"" + e + "\"";
}

void print_text(std::ostream& out, const bwd::period_row& p, const std::vector<bwd::usage_row>& rows,
                const manager::host_names* names, const network_namer& network, int64_t now) {
    out << period_line(p) << "\n";
    // A period without quotas shows no columns of them.
    const bool quotas =
        std::any_of(rows.begin(), rows.end(), [](const bwd::usage_row& u) { return u.up_quota || u.down_quota; });
    const bool ipv6 = has_ipv6(rows);
    std::vector<std::vector<std::string>> table{{"ADDRESS", "MAC", "DOWNLOAD", "UPLOAD"}};
    if (ipv6) table[0].insert(table[0].end(), {"DOWN6", "UP6"});
    if (quotas)
        for (auto& h : quota_headers()) table[0].push_back(h);
    for (const char* h : {"OVER", "STATE", "LAST SEEN"}) table[0].push_back(h);
    for (const auto& u : rows) {
        // A device seen over IPv6 only has no address.
        table.push_back({u.ip.empty() ? "-" : shown(u.ip), shown(u.mac), format_bytes(u.down_bytes),
                         format_bytes(u.up_bytes)});
        if (ipv6) table.back().insert(table.back().end(), {format_bytes(u.down6_bytes), format_bytes(u.up6_bytes)});
        if (quotas)
            for (auto& cell : quota_cells(standing(p, u, now))) table.back().push_back(cell);
        for (std::string cell : {std::to_string(u.over_quota_events), std::string(u.over_quota ? "over-quota" : "ok"),
                                 bwd::local_date(u.last_seen)})
            table.back().push_back(cell);
    }
    if (names) {
        table[0].insert(table[0].begin(), "HOST");
        for (size_t i = 0; i < rows.size(); ++i) {
            std::string h = host_of(*names, rows[i]);
            table[i + 1].insert(table[i + 1].begin(), h.empty() ? "-" : h);
        }
    }
    if (network) {
        table[0].insert(table[0].begin(), "NETWORK");
        for (size_t i = 0; i < rows.size(); ++i) table[i + 1].insert(table[i + 1].begin(), network_of(network, rows[i]));
    }
    // Numbers line up on their units.
    const size_t n = (names ? 1 : 0) + (network ? 1 : 0), m = n + (ipv6 ? 2 : 0);
    std::vector<size_t> numbers{n + 2, n + 3};
    if (ipv6) numbers.insert(numbers.end(), {n + 4, n + 5});
    if (quotas) numbers.insert(numbers.end(), {m + 4, m + 5, m + 6, m + 7, m + 8, m + 10});
    else numbers.push_back(m + 4);
    print_table(out, table, numbers);
}

void print_json(std::ostream& out, bool pretty, const bwd::period_row& p, const std::vector<bwd::usage_row>& rows,
                const manager::host_names* names, const network_namer& network, int64_t now) {
    json_writer j(pretty);
    j.begin_object().key("period").begin_object().field("start", bwd::local_date(p.start));
    j.field("start_time", p.start);
    if (p.end != bwd::kNever) j.field("end", bwd::local_date(p.end)).field("end_time", p.end);
    j.field("closed", p.closed).end_object().key("clients").begin_array();
    const bool ipv6 = has_ipv6(rows);
    for (const auto& u : rows) {
        j.begin_object()
            .field("ip", u.ip)
            .field("mac", u.mac)
            .field("down_bytes", u.down_bytes)
            .field("up_bytes", u.up_bytes)
            .field("over_quota", u.over_quota)
            .field("over_quota_events", u.over_quota_events)
            .field("first_seen", u.first_seen)
            .field("last_seen", u.last_seen);
        quota_fields(j, standing(p, u, now));
        j.field("host", names ? host_of(*names, u) : std::string());
        if (network) j.field("network", network_of(network, u));
        if (ipv6) j.field("down6_bytes", u.down6_bytes).field("up6_bytes", u.up6_bytes);
        j.end_object();
    }
    j.end_array().end_object();
    out << j.text() << "\n";
}

void print_csv(std::ostream& out, const bwd::period_row& p, const std::vector<bwd::usage_row>& rows,
               const manager::host_names* names, const network_namer& network, int64_t now) {
    // The quotas' columns come after the older ones, so that those keep
    // their places, and the IPv6 parts last.
    const bool ipv6 = has_ipv6(rows);
    out << "ip,mac,down_bytes,up_bytes,over_quota,over_quota_events,first_seen,last_seen,host"
        << (network ? ",network" : "") << quota_csv_header() << (ipv6 ? ",down6_bytes,up6_bytes" : "") << "\n";
    for (const auto& u : rows) {
        out << csv_cell(u.ip) << ',' << csv_cell(u.mac) << ',' << u.down_bytes << ',' << u.up_bytes << ',' << (u.over_quota ? 1 : 0)
            << ',' << u.over_quota_events << ',' << u.first_seen << ',' << u.last_seen;
        out << ',' << csv_cell(names ? host_of(*names, u) : std::string());
        if (network) out << ',' << csv_cell(network_of(network, u));
        out << quota_csv_cells(standing(p, u, now));
        if (ipv6) out << ',' << u.down6_bytes << ',' << u.up6_bytes;
        out << "\n";
    }
}

}  // namespace

int usage_main(const invocation& inv, std::span<const std::string> args) {
    std::vector<std::string> rest(args.begin(), args.end());
    std::optional<std::string> wanted = take_network_option(rest);
    usage_args u = parse(rest, inv.env);
    // -j may also stand before the command, as bwctl's global option.
    if (inv.style.json && u.style == format::csv) throw usage_error("-j and --csv exclude each other");
    format f = u.style.value_or(inv.style.json ? format::json : format::text);
    if (u.db.empty()) {
        std::string dir = kDefaultStateDir;
        if (!inv.bwd_config.empty()) {
            try {
                dir = bwd::state_dir_of(inv.bwd_config, kDefaultStateDir);
            } catch (const bwd::names_error& e) {
                *inv.env.err << inv.who() << ": warning: " << e.what() << "; the database in " << kDefaultStateDir
                             << "\n";
            }
        }
        u.db = dir + "/usage.db";
    }
    std::vector<bwd::usage_row> rows;
    bwd::period_row p;
    if (::access(u.db.c_str(), R_OK) != 0)
        throw manager::error(errno, "cannot read " + u.db + ": " + std::strerror(errno) +
                                        (errno == ENOENT ? " (has bwd run yet?)" : ""));
    try {
        manager::require_regular_file(u.db);
    } catch (const manager::file_error& e) {
        throw manager::error(EINVAL, e.what());
    }
    try {
        bwd::store db(u.db, bwd::store::mode::read_only);
        p = find_period(db, u);
        rows = db.usage(p.id);
    } catch (const bwd::store_error& e) {
        throw manager::error(EIO, e.what());
    }
    // The database keeps no networks: bwd's configuration names them.
    const network_names nets = network_names_of(inv, config_fault::said_with_names);
    if (wanted) {
        if (!nets.knows(*wanted)) throw usage_error("no network " + manager::quoted(*wanted) + " in bwd's configuration");
        std::erase_if(rows, [&](const bwd::usage_row& r) {
            auto ip = manager::parse_ipv4(r.ip);
            return !ip || !nets.holds(*wanted, *ip);
        });
    }
    network_namer column;
    if (nets.several()) column = [&](const manager::ipv4& a) { return nets.name_of(a); };
    auto names = client_names(inv);
    const int64_t now = inv.env.now ? inv.env.now() : int64_t(std::time(nullptr));
    switch (f) {
    case format::text: print_text(inv.out(), p, rows, names.get(), column, now); break;
    case format::json: print_json(inv.out(), inv.style.pretty, p, rows, names.get(), column, now); break;
    case format::csv: print_csv(inv.out(), p, rows, names.get(), column, now); break;
    }
    return exit_ok;
}

}  // namespace bwctl
