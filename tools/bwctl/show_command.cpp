#include <algorithm>
#include <cerrno>

#include "tools/text/arguments.h"
#include "tools/bwctl/client_names.h"
#include "tools/bwctl/command.h"
#include "tools/manager/error.h"
#include "tools/manager/quote.h"
#include "tools/manager/status.h"

namespace bwctl {

int show_main(const invocation& inv, std::span<const std::string> args) {
    // The clients asked for, by address or MAC, checked before the file is read.
    std::vector<manager::ipv4> ips;
    std::vector<manager::mac_address> macs;
    for (const auto& a : args) {
        if (auto ip = manager::parse_ipv4(a))
            ips.push_back(*ip);
        else if (auto mac = manager::parse_mac(a))
            macs.push_back(*mac);
        else
            throw usage_error("expected addresses or MACs, not " + manager::quoted(a));
    }
    std::vector<manager::status_entry> entries =
        manager::read_status(*inv.env.open_status(inv.status_path), manager::escaped(inv.status_path, manager::kQuotedPath));
    if (!args.empty()) {
        std::erase_if(entries, [&](const manager::status_entry& e) {
            return std::find(ips.begin(), ips.end(), e.ip) == ips.end() &&
                   std::find(macs.begin(), macs.end(), e.mac) == macs.end();
        });
        if (entries.empty())
            throw manager::error(ENOENT, "the status file lists no client " + manager::escaped(args[0]) +
                                             (args.size() > 1 ? " nor the others named" : ""));
    }
    print_status(inv.out(), inv.style, entries, client_names(inv).get());
    return exit_ok;
}

}  // namespace bwctl
