// bwd's configuration: one TOML file (default /etc/bandwidth/bwd.toml).
// Everything the daemon applies to the module and everything it needs to
// keep usage across periods is here; a bad file is refused whole, with the
// file, the line and what is wrong.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tools/bwd/enforce/action.h"
#include "tools/bwd/enforce/ruleset.h"
#include "tools/bwd/http/access.h"
#include "tools/period/period.h"
#include "tools/manager/address.h"
#include "tools/manager/hostnames.h"
#include "tools/manager/rule.h"
#include "tools/names/networks_config.h"

namespace bwd {

inline constexpr char kDefaultConfigPath[] = "/etc/bandwidth/bwd.toml";
inline constexpr char kDefaultStateDir[] = "/var/lib/bandwidth";
inline constexpr int64_t kDefaultInterval = 60;
inline constexpr int64_t kDefaultCommitInterval = 60;
inline constexpr int64_t kDefaultRateInterval = 5;
// The hours kept by default: two monthly periods and a little more, and at
// most so many rows (some 40 bytes each on disk), so that the file stays
// small on a router's flash whatever the number of clients.
inline constexpr int64_t kDefaultHistoryDays = 64;
inline constexpr int64_t kDefaultHistoryRows = 250'000;

struct config {
    manager::ipv4 network;  // the first LAN network: the gateway command's
    manager::ipv4 mask;
    // Every LAN network, the first one included, in the file's order: the
    // [[network]] tables, or the one network of `lan =`.
    std::vector<named_network> networks;
    // In the file's order: the later of one kind wins.  A network's default
    // (up, down or action in its [[network]]) is a subnet rule after them.
    std::vector<manager::rule> rules;
    period_rule period;
    std::string state_dir = kDefaultStateDir;
    int64_t interval = kDefaultInterval;  // seconds between samples of the module's counters
    // Seconds between reads of the counters for the rates over short
    // windows, between samples and written nowhere; 0: off.
    int64_t rate_interval = kDefaultRateInterval;
    // Seconds between writes of the usage to the database: what a crash
    // that takes the module with it (a power cut) can lose.
    int64_t commit_interval = kDefaultCommitInterval;
    // The per-hour history the status page charts: days kept, and at most
    // so many rows.
    int64_t history_days = kDefaultHistoryDays;
    int64_t history_rows = kDefaultHistoryRows;
    // length = "wire" (the default) or "packet": an aggregated packet
    // (GRO/GSO) counted as the IPv4 packets it stands for, or as one.
    bool wire_length = true;
    // What over quota means for the clients of each rule: one per rule, in
    // the same order ([[rule]] action, notify when left out).
    std::vector<enforce::action> actions;
    // The percents of either quota at which the clients of each rule are
    // warned, ascending; one list per rule ([[rule]] warn, none when left out).
    std::vector<std::vector<int>> warn;
    // [enforce]: the daemon's nftables table, and whether it goes when the
    // daemon stops (by default the clients over quota stay held).
    std::string nft_table = enforce::kDefaultTable;
    bool remove_table_on_exit = false;
    // [names]: where client names come from, in order of precedence.
    std::vector<manager::name_source> name_sources = manager::default_name_sources();
    // [http]: the listener for /metrics and the status page; none: off.
    std::optional<http::listen_address> http_listen;
    std::string http_token;  // required unless http_listen is a loopback address
    // ipv6 = true: the module counts IPv6 per device, the LAN being the
    // interface ipv6_lan (a name, looked up whenever the module is set up).
    bool ipv6 = false;
    std::string ipv6_lan;
    // [notify]: the program told of warnings, over quota, releases,
    // rollovers and new devices (an absolute path; empty: none), the URL they are POSTed to
    // (empty: none), how long one run or POST may take and how often a
    // failed POST is tried in all.
    std::string notify_exec;
    std::string notify_webhook;
    int64_t notify_timeout = 10;  // seconds
    int64_t notify_attempts = 3;
    // "FILE:LINE: note: ..." and "FILE:LINE: warning: ..." for what is
    // taken but probably not meant (a quota rounded up to whole KiB, a
    // direction left to the module's default, a rule outside the LAN), as
    // bwctl rule add says them.  Not compared.
    std::vector<std::string> warnings;

    bool operator==(const config& o) const;
};

// A stable text of the rules, kept in the database to tell whether the
// module holds the rules of this configuration.
std::string rules_fingerprint(const std::vector<manager::rule>& rules);

// The nftables table the configuration asks for: its name and one class
// per throttle rate its rules use.
enforce::table_layout table_layout(const config& c);

// The LAN networks the module is to count, in the configuration's order
// (a configuration without [[network]] tables: its one lan).
std::vector<manager::subnet> lan_subnets(const config& c);

// "FILE:LINE: what is wrong" (LINE left out where the file as a whole is at
// fault, such as when it cannot be read).
class config_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// `name` is how messages call the text's file.
config parse_config(std::string_view text, const std::string& name);
config load_config(const std::string& path);

// What the log says when a configuration has no rules, as the file the
// package installs has none: every client is counted, none is held, and
// the admin is told where to set the LAN and the rules.
std::string no_rules_note(const std::string& path);

}  // namespace bwd
