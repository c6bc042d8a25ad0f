#include "tools/text/arguments.h"
#include "tools/bwctl/command.h"
#include "tools/manager/session.h"

namespace bwctl {

int gateway_main(const invocation& inv, std::span<const std::string> args) {
    if (args.size() != 1) throw usage_error("expected one CIDR, such as 192.168.1.0/24");
    subnet s = parse_cidr(args[0]);
    manager::session(inv.env.open_netlink()).set_gateway(s.network, s.mask);
    return exit_ok;
}

}  // namespace bwctl
