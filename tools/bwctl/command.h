// The subcommand table: each node has a name, a synopsis and help text,
// and either a handler or children matched by prefix.
#pragma once

#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "tools/bwctl/cli.h"
#include "tools/text/printers.h"

namespace bwctl {

// What a handler gets: the environment, the global options, the command's
// path for messages ("rule add").
struct invocation {
    const environment& env;
    output_style style;
    std::string status_path;
    std::string path;
    std::string bwd_config;  // what -c overrides
    bool force = false;      // --force: change the module though bwd runs

    std::ostream& out() const { return *env.out; }
    // What messages start with: the program and the command ("bwctl rule add").
    std::string who() const { return path == "bwctl" ? path : "bwctl " + path; }
};

using handler = int (*)(const invocation& inv, std::span<const std::string> args);

struct command {
    std::string_view name;
    std::string_view synopsis;  // the arguments, after the path
    std::string_view summary;   // one line
    std::string_view details;   // more for --help; may be empty
    handler run = nullptr;
    std::span<const command> children{};
};

// The table's leaves, one per file.
int gateway_main(const invocation& inv, std::span<const std::string> args);
int rule_add_main(const invocation& inv, std::span<const std::string> args);
int rule_load_main(const invocation& inv, std::span<const std::string> args);
int start_main(const invocation& inv, std::span<const std::string> args);
int stop_main(const invocation& inv, std::span<const std::string> args);
int reset_main(const invocation& inv, std::span<const std::string> args);
int monitor_main(const invocation& inv, std::span<const std::string> args);
int show_main(const invocation& inv, std::span<const std::string> args);
int top_main(const invocation& inv, std::span<const std::string> args);
int usage_main(const invocation& inv, std::span<const std::string> args);
int records_main(const invocation& inv, std::span<const std::string> args);
int take_main(const invocation& inv, std::span<const std::string> args);
int restore_main(const invocation& inv, std::span<const std::string> args);
int reapply_main(const invocation& inv, std::span<const std::string> args);
int module_main(const invocation& inv, std::span<const std::string> args);
int ipv6_main(const invocation& inv, std::span<const std::string> args);
int addrs6_main(const invocation& inv, std::span<const std::string> args);
int length_main(const invocation& inv, std::span<const std::string> args);
int net_add_main(const invocation& inv, std::span<const std::string> args);
int net_del_main(const invocation& inv, std::span<const std::string> args);
int net_list_main(const invocation& inv, std::span<const std::string> args);

// For commands without arguments.
void expect_no_arguments(std::span<const std::string> args);

// Refuses (throws manager::error) a change that a running bwd would undo at
// its next sample, unless --force was given.
void refuse_while_bwd_runs(const invocation& inv);

}  // namespace bwctl
