// records, take, credit (the restore command), reapply, module, length, ipv6 and addrs6: the commands a manager daemon
// uses, for inspecting and repairing a running module by hand.
#include <net/if.h>

#include <charconv>

#include "tools/text/arguments.h"
#include "tools/bwctl/command.h"
#include "tools/manager/session.h"
#include "tools/text/json_writer.h"

namespace bwctl {
namespace {

uint64_t parse_bytes(std::string_view what, std::string_view text) {
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || p != text.data() + text.size())
        throw usage_error(std::string(what) + " must be a whole number of bytes, not \"" + std::string(text) + "\"");
    return n;
}

}  // namespace

int records_main(const invocation& inv, std::span<const std::string> args) {
    expect_no_arguments(args);
    print_records(inv.out(), inv.style, manager::session(inv.env.open_netlink()).records());
    return exit_ok;
}

int take_main(const invocation& inv, std::span<const std::string> args) {
    expect_no_arguments(args);
    refuse_while_bwd_runs(inv);
    print_records(inv.out(), inv.style, manager::session(inv.env.open_netlink()).take_counters());
    return exit_ok;
}

int restore_main(const invocation& inv, std::span<const std::string> args) {
    if (args.empty() || args.size() % 4 != 0)
        throw usage_error("needs MAC ADDR DOWN UP, four words per client");
    std::vector<manager::restore_request> clients;
    for (size_t i = 0; i < args.size(); i += 4) {
        auto mac = manager::parse_mac(args[i]);
        if (!mac) throw usage_error("\"" + args[i] + "\" is not a MAC address");
        auto ip = manager::parse_ipv4(args[i + 1]);
        if (!ip) throw usage_error("\"" + args[i + 1] + "\" is not an IPv4 address");
        clients.push_back({*ip, *mac, parse_bytes("DOWN", args[i + 2]), parse_bytes("UP", args[i + 3])});
    }
    manager::session(inv.env.open_netlink()).restore(clients);
    return exit_ok;
}

int reapply_main(const invocation& inv, std::span<const std::string> args) {
    expect_no_arguments(args);
    manager::session(inv.env.open_netlink()).reapply_rules();
    return exit_ok;
}

int length_main(const invocation& inv, std::span<const std::string> args) {
    if (args.size() > 1) throw usage_error("one mode at most: wire or packet");
    manager::session s(inv.env.open_netlink());
    if (args.empty()) {
        bool wire = s.state().wire_length;
        const char* mode = wire ? "wire" : "packet";
        if (inv.style.json) {
            json_writer j(inv.style.pretty);
            j.begin_object().field("length", mode).end_object();
            inv.out() << j.text() << '\n';
        } else {
            inv.out() << mode << '\n';
        }
        return exit_ok;
    }
    if (args[0] != "wire" && args[0] != "packet")
        throw usage_error("\"" + args[0] + "\" is not a length mode: wire or packet");
    s.set_wire_length(args[0] == "wire");
    return exit_ok;
}

int module_main(const invocation& inv, std::span<const std::string> args) {
    expect_no_arguments(args);
    manager::module_state state = manager::session(inv.env.open_netlink()).state();
    if (!inv.env.read_flowtables) {
        print_module_state(inv.out(), inv.style, state);
        return exit_ok;
    }
    offload::flowtable_listing flowtables = inv.env.read_flowtables();
    if (!flowtables.error.empty())
        *inv.env.err << inv.path << ": warning: cannot list the flowtables: " << flowtables.error << "\n";
    print_module_state(inv.out(), inv.style, state, flowtables.error.empty() ? &flowtables.flowtables : nullptr);
    return exit_ok;
}

int ipv6_main(const invocation& inv, std::span<const std::string> args) {
    if (args.size() != 1) throw usage_error("needs the LAN's interface name, or off");
    uint32_t index = 0;
    if (args[0] != "off") {
        index = if_nametoindex(args[0].c_str());
        if (!index) throw usage_error("\"" + args[0] + "\" is not a network interface here");
    }
    manager::session(inv.env.open_netlink()).set_ipv6_lan(index);
    return exit_ok;
}

int addrs6_main(const invocation& inv, std::span<const std::string> args) {
    expect_no_arguments(args);
    print_addresses(inv.out(), inv.style, manager::session(inv.env.open_netlink()).ipv6_addresses());
    return exit_ok;
}

}  // namespace bwctl
