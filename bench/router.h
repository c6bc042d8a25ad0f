// The module on a fresh user-space kernel, set up the way a router runs it:
// loaded, given its LAN subnet and rules, and counting.  Benchmarks stop on
// the first failure with a message: numbers taken from a module that did
// not come up as asked would measure something else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "module/host/host.h"
#include "tools/manager/session.h"

namespace bwbench {

using manager::rule;
using manager::session;

inline constexpr uint16_t kPacketLen = 1500;

[[noreturn]] void fail(const std::string& what);

// A dotted quad as the manager library takes it; a fault when it is not one.
manager::ipv4 ip(const std::string& dotted);
// A rule for the one address `dotted`; a quota of nullopt is left out, so
// the module applies its default.
rule address_rule(const std::string& dotted, std::optional<uint64_t> up_kib,
                  std::optional<uint64_t> down_kib);

// A manager's session with the module over a netlink socket of the
// calling thread's task.
session open_manager();

// The platform back in its boot state, with no hook registered: whatever a
// benchmark kept set up between its calls (a cached subject) is released
// first.
void fresh_platform();
// What fresh_platform releases first; one at a time.
void on_fresh_platform(void (*release)());

// insmod on a fresh platform, with nothing left allocated.
void load();
// rmmod; a fault when anything the module allocated is still live.
void unload();

// Gateway (clearing all state) with the LAN subnet 192.168.0.0/16, the
// rules, then start.
void counting_on(session& m, const std::vector<rule>& rules = {});
// Clears all state again and reinstalls the rules: every record is gone.
void clear(session& m, const std::vector<rule>& rules = {});

// A rule covering the whole LAN whose quotas no benchmark reaches, so that
// the quota check runs on every packet without sending an event.
rule lan_rule();
// `n` address rules for hosts outside the LAN: rule lookups walk them all
// before they reach the LAN rule.
std::vector<rule> unrelated_rules(int n);

// Dotted quad of the LAN host 192.168.<hi>.<lo>.
std::string lan_host(int hi, int lo);

// A packet from the client (upload) and one to it (download), full size.
host::packet upload(const std::string& client);
host::packet download(const std::string& client);

// Forwards the packet; a fault unless the chain accepts it.
void forward_accepted(const host::packet& p);

// A fault unless the status file lists the client with exactly these
// counts: a benchmark that runs this after its loop has measured packets
// that were really counted.
void expect_counts(const std::string& client, uint64_t down, uint64_t up);
// Lines of the status report.
size_t report_lines();

struct reported {
    uint64_t down = 0;
    uint64_t up = 0;
};
// Every client of the status report, by address.
std::unordered_map<std::string, reported> status_counts();
// One whole read of the status file, as a manager does it; its length.
size_t read_status_file();

}  // namespace bwbench
