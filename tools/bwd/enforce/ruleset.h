// The daemon's own nftables table, as nft scripts.  One table of the inet
// family holds:
//   - sets of the over-quota clients of each action: by address (both
//     directions) and by MAC (what they send, IPv6 included, so that a new
//     address does not escape);
//   - for each throttle rate in use, a token bucket per direction for each
//     held device (named limits), shared by all its addresses, IPv4 and
//     IPv6: a device is a MAC, or an IPv4 address where no MAC is known;
//     maps from its MAC and its IPv4 address to its buckets, and for each
//     device with a MAC a set of the IPv6 addresses it sends from;
//   - one base chain on the forward hook at the filter priority (one less
//     while flowtables offload flows), which runs before the module's hook
//     (the last one), so that what it drops is not counted.
// Only forwarded traffic passes that hook: what the router itself sends
// and receives (DNS, DHCP, the status page) is never touched.  Nothing here
// refers to anything outside the table.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "tools/bwd/enforce/action.h"
#include "tools/manager/address.h"

namespace bwd::enforce {

inline constexpr char kDefaultTable[] = "bandwidth";

// A table name nft takes without quoting: a letter, then letters, digits
// and underscores, at most 32 in all.
bool valid_table_name(std::string_view name);

struct table_layout {
    std::string table = kDefaultTable;
    // The throttle rates in bytes per second, one class of sets and buckets
    // each, in order of first use in the configuration.
    std::vector<uint64_t> rates;
    // A flowtable is in the ruleset: the chain runs just before the
    // filter priority, ahead of the chains that offload flows, so that
    // what it drops is never offloaded, and what a throttle lets pass is
    // offloaded first to a flowtable of the table's own that has no
    // device, so that it stays on the slow path, under the throttle.
    bool offloading = false;

    bool operator==(const table_layout&) const = default;
};

// A client over quota and the action its rule gives.
struct held_client {
    manager::ipv4 ip;
    std::optional<manager::mac_address> mac;
    action act;

    bool operator==(const held_client&) const = default;
};

// The elements of each named set, in nft's notation.
using set_contents = std::map<std::string, std::set<std::string>>;

// What the sets hold for these clients: every set of the layout is present,
// empty or not.  Clients to be notified only are in none; a throttle at a
// rate the layout lacks is a programming error (the caller lays out every
// rate its rules use) and lands in no set.
set_contents contents_for(const table_layout& layout, std::span<const held_client> clients);

// Replaces the table, whether it exists or not, with one holding `contents`:
// one transaction, so that no packet ever meets half a table.
std::string replace_script(const table_layout& layout, const set_contents& contents);

// The element additions and deletions that turn `from` into `to` (both of
// this layout); empty when they are the same.
std::string update_script(const table_layout& layout, const set_contents& from, const set_contents& to);

// Deletes the table if it exists.
std::string remove_script(const table_layout& layout);

}  // namespace bwd::enforce
