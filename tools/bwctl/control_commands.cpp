// start, stop and reset: commands that carry nothing, and reset requests
// through the status file.
#include "tools/bwctl/arguments.h"
#include "tools/bwctl/command.h"
#include "tools/manager/reset_requests.h"
#include "tools/manager/session.h"

namespace bwctl {

int start_main(const invocation& inv, std::span<const std::string> args) {
    expect_no_arguments(args);
    manager::session(inv.env.open_netlink()).start();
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
    inv.env.open_status(inv.status_path)->write(writes);
    return exit_ok;
}

}  // namespace bwctl
