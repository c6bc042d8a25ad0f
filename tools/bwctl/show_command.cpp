#include <algorithm>
#include <cerrno>
#include <ctime>
#include <map>
#include <unistd.h>

#include "tools/text/arguments.h"
#include "tools/bwctl/client_names.h"
#include "tools/bwctl/command.h"
#include "tools/manager/error.h"
#include "tools/bwctl/module_advice.h"
#include "tools/manager/session.h"
#include "tools/manager/quote.h"
#include "tools/manager/status.h"
#include "tools/store/store.h"

namespace bwctl {
namespace {

constexpr char kDefaultDatabase[] = "/var/lib/bandwidth/usage.db";

// The quotas the module holds, by address; none when it does not tell this
// user (its records are for administrators) or cannot be asked.
std::optional<std::map<uint32_t, manager::record_state>> module_quotas(const invocation& inv) {
    if (!inv.env.open_netlink) return std::nullopt;
    try {
        std::map<uint32_t, manager::record_state> by_ip;
        for (auto& r : manager::session(inv.env.open_netlink()).records()) by_ip[r.ip.value()] = r;
        return by_ip;
    } catch (const manager::error&) {
        return std::nullopt;
    }
}

// The open period of bwd's database, for the pace; none without one to read.
std::optional<bwd::period_row> open_period(const invocation& inv) {
    const std::string db = inv.env.usage_database.empty() ? kDefaultDatabase : inv.env.usage_database;
    if (::access(db.c_str(), R_OK) != 0) return std::nullopt;
    try {
        bwd::store s(db, bwd::store::mode::read_only);
        return s.open_period();
    } catch (const bwd::store_error&) {
        return std::nullopt;
    }
}

std::optional<uint64_t> quota_of(uint64_t limit) { return limit == 0 ? std::nullopt : std::optional<uint64_t>(limit); }

}  // namespace

namespace {

// The module's networks, when it can say: the status file alone does not.
std::vector<manager::subnet> module_networks_if_any(const invocation& inv) {
    try {
        manager::session s(inv.env.open_netlink());
        return module_networks(s);
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

int show_main(const invocation& inv, std::span<const std::string> args) {
    std::vector<std::string> rest(args.begin(), args.end());
    std::optional<std::string> wanted = take_network_option(rest);
    // The clients asked for, by address or MAC, checked before the file is read.
    std::vector<manager::ipv4> ips;
    std::vector<manager::mac_address> macs;
    for (const auto& a : rest) {
        if (auto ip = manager::parse_ipv4(a))
            ips.push_back(*ip);
        else if (auto mac = manager::parse_mac(a))
            macs.push_back(*mac);
        else
            throw usage_error("expected addresses or MACs, not " + manager::quoted(a));
    }
    std::vector<manager::status_entry> entries =
        manager::read_status(*inv.env.open_status(inv.status_path), manager::escaped(inv.status_path, manager::kQuotedPath));
    const network_names nets = network_names_of(inv, config_fault::said_with_names, module_networks_if_any(inv));
    if (wanted) {
        if (!nets.knows(*wanted)) throw usage_error("no network " + manager::quoted(*wanted));
        std::erase_if(entries, [&](const auto& e) { return !nets.holds(*wanted, e.ip); });
    }
    if (!rest.empty()) {
        std::erase_if(entries, [&](const manager::status_entry& e) {
            return std::find(ips.begin(), ips.end(), e.ip) == ips.end() &&
                   std::find(macs.begin(), macs.end(), e.mac) == macs.end();
        });
        if (entries.empty())
            throw manager::error(ENOENT, "the status file lists no client " + manager::escaped(rest[0]) +
                                             (rest.size() > 1 ? " nor the others named" : ""));
    }
    network_namer column;
    if (nets.several()) column = [&](const manager::ipv4& a) { return nets.name_of(a); };
    std::vector<quota_standing> quotas;
    if (auto records = module_quotas(inv)) {
        // Without bwd's period there is no pace to tell a run-out time by.
        const auto period = open_period(inv);
        const int64_t now = inv.env.now ? inv.env.now() : int64_t(std::time(nullptr));
        const int64_t start = period ? period->start : now, end = period ? period->end : now;
        for (const auto& e : entries) {
            auto r = records->find(e.ip.value());
            if (r == records->end()) {
                quotas.push_back({});
                continue;
            }
            quotas.push_back({bwd::outlook(e.down_bytes, quota_of(r->second.down_limit), start, end, now),
                              bwd::outlook(e.up_bytes, quota_of(r->second.up_limit), start, end, now)});
        }
    }
    // Clients without quotas show no columns of them.
    if (std::none_of(quotas.begin(), quotas.end(), [](const quota_standing& q) { return q.down || q.up; }))
        quotas.clear();
    print_status(inv.out(), inv.style, entries, client_names(inv).get(), column, quotas);
    return exit_ok;
}

}  // namespace bwctl
