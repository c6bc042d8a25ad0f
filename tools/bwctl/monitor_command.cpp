#include <cerrno>
#include <ctime>
#include <iostream>

#include "tools/text/arguments.h"
#include "tools/bwctl/command.h"
#include "tools/manager/error.h"
#include "tools/manager/quote.h"
#include "tools/manager/session.h"

namespace bwctl {

int monitor_main(const invocation& inv, std::span<const std::string> args) {
    uint64_t count = 0;  // 0: until interrupted
    bool stamped = false;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-t" || args[i] == "--time") {
            stamped = true;
        } else if (args[i] == "--count") {
            if (i + 1 == args.size()) throw usage_error("--count needs a number");
            count = parse_count("--count", args[++i]);
        } else if (args[i].starts_with("--count=")) {
            count = parse_count("--count", args[i].substr(8));
        } else {
            throw usage_error("unexpected argument " + manager::quoted(args[i]));
        }
    }
    if (!inv.env.monitor_available)
        throw manager::error(EOPNOTSUPP, "not available here: events are printed as they arrive");
    manager::session s(inv.env.open_netlink());
    s.subscribe();
    for (uint64_t seen = 0; count == 0 || seen < count;) {
        std::optional<manager::event> ev;
        try {
            ev = s.next_event();
        } catch (const manager::error& e) {
            // The socket's queue overflowed: say so, and listen on.
            if (e.code() != ENOBUFS) throw;
            *inv.env.err << inv.who() << ": events were lost: the receive buffer overflowed\n";
            continue;
        }
        if (!ev) break;
        print_event(inv.out(), inv.style, *ev,
                    stamped ? std::optional<int64_t>(int64_t(std::time(nullptr))) : std::nullopt);
        ++seen;
    }
    return exit_ok;
}

}  // namespace bwctl
