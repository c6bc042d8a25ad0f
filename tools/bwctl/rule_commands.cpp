#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "tools/bwctl/arguments.h"
#include "tools/bwctl/command.h"
#include "tools/bwctl/rule_file.h"
#include "tools/manager/error.h"
#include "tools/manager/session.h"

namespace bwctl {

int rule_add_main(const invocation& inv, std::span<const std::string> args) {
    manager::rule r = parse_rule(args);
    manager::session(inv.env.open_netlink()).add_rules({&r, 1});
    return exit_ok;
}

int rule_load_main(const invocation& inv, std::span<const std::string> args) {
    if (args.size() != 1) throw usage_error("expected one FILE, or - for standard input");
    const std::string& name = args[0];
    std::string text;
    if (name == "-") {
        std::ostringstream s;
        s << inv.env.in->rdbuf();
        text = s.str();
    } else {
        std::string path = name;
        if (!inv.env.base_dir.empty() && !path.starts_with("/")) path = inv.env.base_dir + "/" + path;
        std::ifstream f(path, std::ios::binary);
        if (!f) throw manager::error(errno, "cannot open " + name + ": " + std::strerror(errno));
        std::ostringstream s;
        s << f.rdbuf();
        text = s.str();
    }
    std::vector<manager::rule> rules = parse_rule_file(text, name == "-" ? "<stdin>" : name);
    if (!rules.empty()) manager::session(inv.env.open_netlink()).add_rules(rules);
    return exit_ok;
}

}  // namespace bwctl
