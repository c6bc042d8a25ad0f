// bwctl's command line as a library: bwctl's main runs it on the kernel's
// transports, bwsim on the user-space kernel's, with the same parsing and
// the same output.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>

#include "tools/manager/transport.h"
#include "tools/offload/flowtables.h"

namespace bwctl {

enum exit_status { exit_ok = 0, exit_failure = 1, exit_usage = 2 };

struct environment {
    std::function<std::unique_ptr<manager::netlink_transport>()> open_netlink;
    std::function<std::unique_ptr<manager::status_file>(const std::string& path)> open_status;
    std::string status_path;  // what --proc overrides
    std::string base_dir;     // relative file names are read from here; empty: the working directory
    std::string usage_database;  // bwctl usage's database; empty: bwd's default
    // The wall clock, in seconds; empty: the system's (bwsim passes its own).
    std::function<int64_t()> now;
    // bwd's configuration, whose [names] say where client names come from
    // (the default name files when it does not exist); empty: no names.
    std::string bwd_config;
    bool json = false;        // defaults that -j, -p and -n switch on
    bool pretty = false;
    bool numeric = false;
    // bwsim prints events on its own subscription and has no use for monitor.
    bool monitor_available = true;
    // The ruleset's flowtables, which `module` reports; null where there
    // is no nftables (the user-space kernel).
    std::function<offload::flowtable_listing()> read_flowtables;
    std::istream* in = nullptr;
    std::ostream* out = nullptr;
    std::ostream* err = nullptr;
};

// args: the words after the program name.  Returns the exit status;
// messages go to env.out and env.err.
int run(std::span<const std::string> args, const environment& env);

}  // namespace bwctl
