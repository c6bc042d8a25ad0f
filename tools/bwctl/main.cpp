// bwctl: the manager's command line on the running kernel.
#include <iostream>
#include <vector>

#include "tools/bwctl/cli.h"
#include "tools/manager/kernel_transport.h"

int main(int argc, char** argv) {
    bwctl::environment env;
    env.open_netlink = [] { return manager::open_kernel_netlink(); };
    env.open_status = [](const std::string& path) { return manager::open_kernel_status(path); };
    env.read_flowtables = offload::read_flowtables;
    env.status_path = manager::kDefaultStatusPath;
    env.bwd_config = "/etc/bandwidth/bwd.toml";
    env.in = &std::cin;
    env.out = &std::cout;
    env.err = &std::cerr;
    std::vector<std::string> args(argv + 1, argv + argc);
    return bwctl::run(args, env);
}
