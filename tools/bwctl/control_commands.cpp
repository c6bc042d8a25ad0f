// start, stop and reset: commands that carry nothing, and reset requests
// through the status file.  bwctl keeps no state between runs, so what it
// says about a command's effect comes from the module's own state and the
// status file.
#include <algorithm>

#include "tools/text/arguments.h"
#include "tools/bwctl/command.h"
#include "tools/bwctl/module_advice.h"
#include "tools/manager/quote.h"
#include "tools/manager/reset_requests.h"
#include "tools/manager/session.h"
#include "tools/manager/status.h"

namespace bwctl {
namespace {

// The clients the status file lists, or none when it cannot be read: the
// caller only adds advice with them.
std::optional<std::vector<manager::status_entry>> listed_clients(const invocation& inv) {
    try {
        return manager::read_status(*inv.env.open_status(inv.status_path), manager::escaped(inv.status_path, manager::kQuotedPath));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// What a reset request will do, as far as the status file tells; none
// when the module lists the client with that MAC.
std::optional<std::string> reset_warning(const manager::reset_target& t,
                                         const std::vector<manager::status_entry>& listed) {
    const std::string token = manager::reset_token(t);
    auto same_ip = std::find_if(listed.begin(), listed.end(), [&](const auto& e) { return e.ip == t.ip; });
    if (same_ip == listed.end())
        return "warning: " + manager::format_ipv4(t.ip) +
               " is not listed in the status file: " + token +
               " resets it only if the module holds that client (the file leaves out clients idle for 20 "
               "minutes and those with nothing downloaded) and a rule covers it";
    if (same_ip->mac != t.mac)
        return "warning: " + manager::format_ipv4(t.ip) + " is listed with MAC " +
               manager::format_mac(same_ip->mac) + ", not " + manager::format_mac(t.mac) + ": " + token +
               " resets nothing";
    return std::nullopt;
}

}  // namespace

int start_main(const invocation& inv, std::span<const std::string> args) {
    expect_no_arguments(args);
    manager::session s(inv.env.open_netlink());
    s.start();
    if (auto state = module_state_of(s); state && !state->lan)
        *inv.env.err << inv.who()
                     << ": warning: no LAN subnet is set: nothing is counted until `bwctl gateway CIDR`\n";
    return exit_ok;
}

int stop_main(const invocation& inv, std::span<const std::string> args) {
    expect_no_arguments(args);
    manager::session(inv.env.open_netlink()).stop();
    return exit_ok;
}

int reset_main(const invocation& inv, std::span<const std::string> args) {
    if (args.empty()) {
        manager::session(inv.env.open_netlink()).reset_counters();
        return exit_ok;
    }
    std::vector<manager::reset_target> targets = parse_reset_targets(args);
    std::vector<std::string> writes = manager::reset_writes(targets);
    auto listed = listed_clients(inv);
    inv.env.open_status(inv.status_path)->write(writes);
    if (listed)
        for (const auto& t : targets)
            if (auto w = reset_warning(t, *listed)) *inv.env.err << inv.who() << ": " << *w << "\n";
    return exit_ok;
}

}  // namespace bwctl
