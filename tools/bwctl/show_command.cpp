#include "tools/bwctl/client_names.h"
#include "tools/bwctl/command.h"
#include "tools/bwctl/module_advice.h"
#include "tools/manager/session.h"
#include "tools/text/arguments.h"
#include "tools/manager/quote.h"
#include "tools/manager/status.h"

namespace bwctl {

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
    expect_no_arguments(rest);
    std::vector<manager::status_entry> entries =
        manager::read_status(*inv.env.open_status(inv.status_path), manager::escaped(inv.status_path, manager::kQuotedPath));
    const network_names nets = network_names_of(inv, config_fault::said_with_names, module_networks_if_any(inv));
    if (wanted) {
        if (!nets.knows(*wanted)) throw usage_error("no network " + manager::quoted(*wanted));
        std::erase_if(entries, [&](const auto& e) { return !nets.holds(*wanted, e.ip); });
    }
    network_namer column;
    if (nets.several()) column = [&](const manager::ipv4& a) { return nets.name_of(a); };
    print_status(inv.out(), inv.style, entries, client_names(inv).get(), column);
    return exit_ok;
}

}  // namespace bwctl
