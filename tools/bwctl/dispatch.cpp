// Global options, the subcommand table, prefix matching, help, and the
// mapping of failures to messages and exit statuses.
#include <algorithm>
#include <iostream>
#include <vector>

#include "tools/text/arguments.h"
#include "tools/bwctl/cli.h"
#include "tools/bwctl/command.h"
#include "tools/manager/daemon_lock.h"
#include "tools/manager/error.h"
#include "tools/manager/quote.h"
#include "tools/version.h"

namespace bwctl {
namespace {

constexpr std::string_view kQuotaHelp =
    "A quota Q is a whole number with an optional unit, in any case: B, K/KiB,\n"
    "M/MiB, G/GiB, T/TiB (powers of 1024) or KB, MB, GB, TB (powers of 1000).\n"
    "Quotas go to the module in whole KiB: one that is not, such as 1GB, is\n"
    "rounded up to the next KiB, and bwctl says so.  0 or \"none\" means no quota.\n"
    "A direction left out gets the module's default quota of 1 MiB, and bwctl\n"
    "warns; write \"up none\" or \"down none\" to leave a direction free.\n"
    "\n"
    "Rules that match no address of the module's LAN subnet get a warning;\n"
    "--subnet CIDR names the subnet to check against instead.  It sends nothing\n"
    "itself.\n";

constexpr std::string_view kUsageHelp =
    "Reads the database of the daemon bwd (read-only, also while bwd writes):\n"
    "--period current (the default) is the open period, previous the one before,\n"
    "YYYY-MM-DD the period that holds that local date.  --db names the database\n"
    "(default /var/lib/bandwidth/usage.db).  Text: a table with human units.  JSON\n"
    "(-j): an object with the period and an array of clients with the exact byte\n"
    "counts (ip, mac, down_bytes, up_bytes, over_quota, over_quota_events,\n"
    "first_seen, last_seen in seconds since the epoch, host).  --csv: the same\n"
    "fields, one line per client after a header line.  HOST and host: the client's\n"
    "name, as bwctl show finds it; -n leaves names out.  With several [[network]]\n"
    "tables in bwd's configuration, a NETWORK column (network) names each client's\n"
    "network; --network NAME keeps that network's clients only.  The quotas bwd\n"
    "last read from the module follow: DOWN/UP QUOTA and LEFT, USED (the larger\n"
    "share) and RUNS OUT (when, at the period's pace, the first quota is reached);\n"
    "JSON and CSV: down_quota, down_left, down_percent, up_..., runs_out (CSV: last).\n";

constexpr command kRuleCommands[] = {
    {"add", "[--subnet CIDR] mac MAC | ip ADDR | range ADDR-ADDR | subnet CIDR [up Q] [down Q]",
     "add one quota rule",
     "Rules apply to clients the module first sees after the rule was added.\n"
     "A MAC rule wins over an address rule, an address rule over a range rule,\n"
     "a range rule over a subnet rule; among rules of one kind the last added\n"
     "wins.  A range must lie within one /24: the module compares addresses with\n"
     "their last octet weighing most.  A subnet rule covers a whole network, such\n"
     "as a guest network's default.\n\n"
     "Examples:\n"
     "  bwctl rule add ip 192.168.1.5 up 1G down 10G\n"
     "  bwctl rule add range 192.168.1.100-192.168.1.150 up 512K down none\n"
     "  bwctl rule add mac 02:00:00:00:00:05 up 1GB down none\n"
     "  bwctl rule add subnet 192.168.2.0/24 up 1G down 2G\n",
     rule_add_main},
    {"load", "[--subnet CIDR] FILE|-", "add the rules of a file (- reads standard input)",
     "One rule per line, written as the arguments of \"rule add\":\n"
     "  ip 192.168.1.5 up 1G down 10G\n"
     "# starts a comment; blank lines are skipped.  The first bad line stops the\n"
     "load before anything is sent.  A line may hold 4 KiB, the file 16 MiB.\n"
     "All rules go in one client command, split only where one message cannot\n"
     "hold them.\n",
     rule_load_main},
};

constexpr command kNetCommands[] = {
    {"add", "CIDR", "count one more LAN network beside the others",
     "Records, rules and counting stay as they are; a client counts when its\n"
     "address lies in any network.  At most 8 networks, none overlapping.\n"
     "Examples:\n"
     "  bwctl net add 192.168.2.0/24\n"
     "  bwctl rule add subnet 192.168.2.0/24 up 1G down 2G\n",
     net_add_main},
    {"del", "CIDR", "stop counting one LAN network",
     "Its clients' records stay, with their counters, until the gateway command\n"
     "clears everything; they count again if the network is added back.\n",
     net_del_main},
    {"list", "", "print the LAN networks the module counts",
     "NETWORK is the name bwd's configuration gives it ([[network]] tables),\n"
     "else its CIDR.  JSON: an array of objects (cidr, name).\n",
     net_list_main},
};

constexpr command kCommands[] = {
    {"gateway", "CIDR", "set the LAN subnet (clears all clients, rules and ids first)",
     "CIDR is NETWORK/PREFIX with no host bits set, such as 192.168.1.0/24.\n"
     "Clients are counted once a subnet is set and accounting is started.\n",
     gateway_main},
    {"net", "COMMAND ...", "several LAN networks: add, remove, list", "", nullptr, kNetCommands},
    {"rule", "COMMAND ...", "install quota rules", "", nullptr, kRuleCommands},
    {"start", "", "switch accounting on", "", start_main},
    {"stop", "", "drop every rule and every client's quotas (counting goes on)", "", stop_main},
    {"reset", "[MAC ADDR ...]", "zero counters: of every client, or of the clients named",
     "Without arguments the module zeroes every client's counters and clears\n"
     "their over-quota marks, with no event.  With MAC ADDR pairs it writes reset\n"
     "requests to the status file (needs root): each client that a rule covers\n"
     "and that the module holds with exactly that MAC and address is zeroed, and\n"
     "released with a release event if it was over quota.\n",
     reset_main},
    {"monitor", "[--count N] [-t|--time]", "print quota events as they arrive",
     "One line per event: \"over-quota ADDR id N mac MAC\" or \"release ...\"; parts\n"
     "the event does not carry are left out.  With -j one JSON object per line.\n"
     "--count N exits after N events.  --time starts each line with the local time\n"
     "the event arrived (2024-03-31T14:05:09+0200), and adds \"time\" (seconds since\n"
     "the epoch) to JSON.\n",
     monitor_main},
    {"show", "[--network NAME] [ADDR|MAC ...]", "print the clients the status file lists (or those named)",
     "Text: a table with human units.  JSON: an array of objects with the exact\n"
     "byte counts (ip, mac, host, down_bytes, up_bytes, over_quota; host is \"\"\n"
     "when no name is known or with -n).  With addresses or MACs, only the clients\n"
     "that have one of them; none listed is a failure.\n"
     "HOST is the client's name from /etc/ethers and the dnsmasq and odhcpd lease\n"
     "files (those [names] of /etc/bandwidth/bwd.toml lists); -n leaves names out.\n"
     "With several LAN networks, a NETWORK column (\"network\" in JSON) names each\n"
     "client's, as bwd's [[network]] tables name them, else by CIDR; --network\n"
     "NAME (a name or a CIDR) shows that network's clients only.\n"
     "Clients with quotas get the quota columns of bwctl usage when the module tells\n"
     "its records (to an administrator); RUNS OUT needs bwd's database.\n",
     show_main},
    {"top", "[--interval SECONDS]", "who uses the line now, by current rate",
     "Reads the status file every --interval seconds (1 to 60, default 2) and\n"
     "shows each client's rate since the read before, fastest first, with its\n"
     "counts.  On a terminal it refreshes until q is pressed; otherwise it prints\n"
     "one view, of one interval.\n",
     top_main},
    {"usage", "[--period current|previous|YYYY-MM-DD] [--network NAME] [-j|--csv] [--db FILE]",
     "per-client usage of a period, from bwd's database", kUsageHelp, usage_main},
    {"records", "", "print every record the module holds, exactly",
     "Also the clients the status file leaves out (only sent, or idle).  Text:\n"
     "one row per record with exact byte counts and quotas in bytes (0: none),\n"
     "slots first, then the overflow tree.  JSON: an array of objects.\n",
     records_main},
    {"take", "", "read and zero every record's counters, releasing every client",
     "Prints what was taken, as records does; the over-quota state is the one\n"
     "before the take.  Each marked client is released with a release event.\n",
     take_main},
    {"credit", "MAC ADDR DOWN UP ...", "give clients back usage in bytes (as after a reload)",
     "Adds the bytes to each client's counters, creating its record as its first\n"
     "upload would (quotas and id from the rule that covers it).  The address\n"
     "must lie in the subnet.\n",
     restore_main},
    {"reapply", "", "give every record the quotas of the rules installed now",
     "Counters and ids stay.  A client over its new quota is reported, one no\n"
     "longer over it released.\n",
     reapply_main},
    {"module", "", "print the module's state: subnet, started, rules, instance, length", "", module_main},
    {"length", "[wire|packet]", "how aggregated packets are counted: print it, or set it",
     "Where the kernel aggregates packets (GRO on receive, GSO/TSO on send), one\n"
     "packet at the module stands for several on the wire, each with its own\n"
     "headers.  \"wire\" counts such a packet as the IPv4 packets it stands for,\n"
     "as the link and the provider count them; \"packet\" (the module's default\n"
     "after each load) counts it as one.  Without an argument: prints the mode.\n",
     length_main},
    {"ipv6", "IFNAME|off", "count IPv6 per device, the LAN being IFNAME, or stop counting it",
     "A device's IPv6 bytes go to the record with its MAC (its IPv4 record, so\n"
     "that one quota holds both), or to a device record of its own.\n",
     ipv6_main},
    {"addrs6", "", "print the IPv6 addresses the module learned from devices' uploads",
     "One row per address, by device: the device's MAC, the record its bytes go\n"
     "to (its IPv4 address, or 0.0.0.0 and store device for a device seen over\n"
     "IPv6 only) and the seconds since its latest upload.  An address forgotten\n"
     "after 1200 idle seconds is not listed; none while IPv6 is not counted.\n",
     addrs6_main},
};

constexpr command kRoot{"bwctl", "[-j] [-p] [-n] [-c FILE] [--proc PATH] [--force] COMMAND ...",
                        "drive the bandwidth module",
                        "Options:\n"
                        "  -j, --json     JSON output\n"
                        "  -p, --pretty   pretty-printed JSON (implies -j)\n"
                        "  -n, --numeric  addresses only: no client names (show, usage)\n"
                        "  -c, --config FILE  bwd's configuration, for client names (/etc/bandwidth/bwd.toml)\n"
                        "  --proc PATH    the module's status file (default /proc/bandwidth)\n"
                        "  --force        gateway, stop, take and reset even while bwd runs\n"
                        "  -h, --help     this help\n"
                        "  -V, --version  the version\n"
                        "\n"
                        "-j, -p, -n, -c and --proc may stand before or after the command; -- ends them.\n"
                        "Short options combine as usual: -jp, -cFILE.\n",
                        nullptr, kCommands};

bool is_help(const std::string& a) { return a == "-h" || a == "--help"; }

// Takes the global option at args[i], with its value, into `inv`; false
// when args[i] is none.
bool take_global_option(invocation& inv, std::span<const std::string> args, size_t& i) {
    const std::string& a = args[i];
    if (a == "-j" || a == "--json") {
        inv.style.json = true;
    } else if (a == "-p" || a == "--pretty") {
        inv.style.json = inv.style.pretty = true;
    } else if (a == "-n" || a == "--numeric") {
        inv.style.numeric = true;
    } else if (a == "-c" || a == "--config") {
        if (i + 1 == args.size()) throw usage_error(a + " needs a file");
        inv.bwd_config = args[++i];
    } else if (a.starts_with("--config=")) {
        inv.bwd_config = a.substr(9);
    } else if (a == "--force") {
        inv.force = true;
    } else if (a == "--proc") {
        if (i + 1 == args.size()) throw usage_error("--proc needs a path");
        inv.status_path = args[++i];
    } else if (a.starts_with("--proc=")) {
        inv.status_path = a.substr(7);
    } else {
        return false;
    }
    return true;
}

// A command's arguments without the global options among them, which may
// follow the command as well as precede it.  "--" ends them and is dropped.
std::vector<std::string> without_global_options(invocation& inv, std::span<const std::string> args) {
    std::vector<std::string> rest;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--") {
            rest.insert(rest.end(), args.begin() + long(i) + 1, args.end());
            break;
        }
        if (!take_global_option(inv, args, i)) rest.push_back(args[i]);
    }
    return rest;
}

// Paths are "bwctl" at the top and the command words below it ("rule add").
std::string child_path(const std::string& path, std::string_view name) {
    return (path == "bwctl" ? "" : path + " ") + std::string(name);
}

std::string command_line(const std::string& path) { return path == "bwctl" ? path : "bwctl " + path; }

void print_help(std::ostream& out, const command& c, const std::string& path) {
    out << "Usage: " << command_line(path) << (c.synopsis.empty() ? "" : " ") << c.synopsis << "\n"
        << c.summary << "\n";
    if (!c.details.empty()) out << "\n" << c.details;
    if (!c.children.empty()) {
        std::vector<std::string> lines;
        size_t width = 0;
        for (const auto& child : c.children) {
            std::string l = child_path(path, child.name);
            if (!child.synopsis.empty()) l += " " + std::string(child.synopsis);
            width = std::max(width, l.size());
            lines.push_back(l);
        }
        out << "\nCommands:\n";
        // Long synopses get their summary on a line of its own.
        const bool stacked = width > 40;
        for (size_t i = 0; i < lines.size(); ++i) {
            out << "  " << lines[i];
            if (stacked)
                out << "\n      ";
            else
                out << std::string(width - lines[i].size() + 2, ' ');
            out << c.children[i].summary << "\n";
        }
        out << "\nCommands may be shortened to any unambiguous prefix; '"
            << command_line(path) << " COMMAND --help' tells more.\n";
    }
    if (c.run == rule_add_main || c.run == rule_load_main) out << "\n" << kQuotaHelp;
}

// An exact name, else the one command the word is a prefix of.
const command& match(const command& parent, const std::string& word) {
    std::vector<const command*> found;
    for (const auto& c : parent.children) {
        if (c.name == word) return c;
        if (c.name.starts_with(word)) found.push_back(&c);
    }
    if (found.size() == 1) return *found.front();
    if (found.empty()) throw usage_error("unknown command " + manager::quoted(word));
    std::string names;
    for (const auto* c : found) names += (names.empty() ? "" : ", ") + std::string(c->name);
    throw usage_error("ambiguous command " + manager::quoted(word) + ": " + names);
}

int dispatch(invocation& inv, const command& c, std::span<const std::string> args) {
    if (c.run) {
        for (const auto& a : args) {
            if (a == "--") break;
            if (is_help(a)) {
                print_help(inv.out(), c, inv.path);
                return exit_ok;
            }
        }
        std::vector<std::string> rest = without_global_options(inv, args);
        return c.run(inv, rest);
    }
    // Global options may also stand between the words of a command.
    size_t i = 0;
    while (i < args.size() && take_global_option(inv, args, i)) ++i;
    args = args.subspan(i);
    if (args.empty()) throw usage_error("missing command");
    if (is_help(args[0]) || args[0] == "help") {
        print_help(inv.out(), c, inv.path);
        return exit_ok;
    }
    const command& next = match(c, args[0]);
    inv.path = child_path(inv.path, next.name);
    return dispatch(inv, next, args.subspan(1));
}

}  // namespace

void expect_no_arguments(std::span<const std::string> args) {
    if (!args.empty()) throw usage_error("unexpected argument " + manager::quoted(args[0]));
}

// Short options as getopt takes them: "-jp" is "-j -p", "-cFILE" and
// "-jcFILE" give -c its value in the same word.  Words with a letter that
// is no short option of bwctl's stay as they are (and are refused where an
// option is not expected); "--" ends the options.
std::vector<std::string> split_short_options(std::span<const std::string> args) {
    constexpr std::string_view flags = "jpnhV";
    std::vector<std::string> out;
    size_t i = 0;
    for (; i < args.size() && args[i] != "--"; ++i) {
        const std::string& a = args[i];
        bool combined = a.size() > 2 && a[0] == '-' && a[1] != '-';
        for (size_t k = 1; combined && k < a.size() && a[k] != 'c'; ++k)
            combined = flags.find(a[k]) != std::string_view::npos;
        if (!combined) {
            out.push_back(a);
            continue;
        }
        for (size_t k = 1; k < a.size(); ++k) {
            out.push_back(std::string("-") + a[k]);
            if (a[k] == 'c') {
                if (k + 1 < a.size()) out.push_back(a.substr(k + 1));
                break;
            }
        }
    }
    out.insert(out.end(), args.begin() + long(i), args.end());
    return out;
}

void refuse_while_bwd_runs(const invocation& inv) {
    if (inv.force || inv.env.bwd_lock.empty() || !manager::daemon_running(inv.env.bwd_lock)) return;
    throw manager::error(EBUSY, "bwd is running and would set the module up again at its next sample; "
                                "stop bwd first, or give --force");
}

int run(std::span<const std::string> given, const environment& env) {
    invocation inv{env, {env.json, env.pretty, env.numeric}, env.status_path, "bwctl", env.bwd_config};
    std::ostream& err = *env.err;
    const std::vector<std::string> words = split_short_options(given);
    std::span<const std::string> args(words);
    try {
        size_t i = 0;
        for (; i < args.size() && args[i].starts_with("-") && args[i] != "-"; ++i) {
            const std::string& a = args[i];
            if (a == "--") {
                ++i;
                break;
            }
            if (take_global_option(inv, args, i)) continue;
            if (is_help(a)) {
                print_help(*env.out, kRoot, "bwctl");
                return exit_ok;
            }
            if (a == "--version" || a == "-V") {
                *env.out << "bwctl " BW_VERSION "\n";
                return exit_ok;
            }
            throw usage_error("unknown option " + manager::quoted(a));
        }
        return dispatch(inv, kRoot, args.subspan(i));
    } catch (const usage_error& e) {
        err << inv.who() << ": " << e.what() << "\n"
            << "Try '" << command_line(inv.path) << " --help'.\n";
        return exit_usage;
    } catch (const std::exception& e) {
        // manager::error, a malformed status file, a file that cannot be read.
        err << inv.who() << ": " << e.what() << "\n";
        return exit_failure;
    }
}

}  // namespace bwctl
