// net add, net del and net list: the LAN networks the module counts beside
// the gateway command's, named as bwd's configuration names them.
#include "tools/bwctl/client_names.h"
#include "tools/bwctl/command.h"
#include "tools/bwctl/module_advice.h"
#include "tools/manager/session.h"
#include "tools/text/arguments.h"
#include "tools/text/json_writer.h"

namespace bwctl {
namespace {

subnet one_cidr(std::span<const std::string> args) {
    if (args.size() != 1) throw usage_error("expected one CIDR, such as 192.168.2.0/24");
    return parse_cidr(args[0]);
}

}  // namespace

int net_add_main(const invocation& inv, std::span<const std::string> args) {
    subnet s = one_cidr(args);
    manager::session(inv.env.open_netlink()).add_network(s.network, s.mask);
    return exit_ok;
}

int net_del_main(const invocation& inv, std::span<const std::string> args) {
    subnet s = one_cidr(args);
    manager::session(inv.env.open_netlink()).remove_network(s.network, s.mask);
    return exit_ok;
}

int net_list_main(const invocation& inv, std::span<const std::string> args) {
    expect_no_arguments(args);
    manager::session s(inv.env.open_netlink());
    std::vector<subnet> nets = module_networks(s);
    const network_names names = network_names_of(inv, config_fault::said_here, nets);
    if (inv.style.json) {
        json_writer j(inv.style.pretty);
        j.begin_array();
        for (const subnet& n : nets) {
            j.begin_object().field("cidr", manager::format_subnet(n));
            j.field("name", names.name_of(n.network)).end_object();
        }
        j.end_array();
        inv.out() << j.text() << '\n';
        return exit_ok;
    }
    std::vector<std::vector<std::string>> rows{{"NETWORK", "CIDR"}};
    for (const subnet& n : nets) rows.push_back({names.name_of(n.network), manager::format_subnet(n)});
    if (nets.empty()) return exit_ok;
    print_table(inv.out(), rows, {});
    return exit_ok;
}

}  // namespace bwctl
