// The LAN networks of bwd's configuration and their names: the [[network]]
// tables, or the one network of the older `lan =`.  bwd reads them with the
// rest of its file, bwctl on its own to name the networks it shows.
//
//   [[network]]
//   name = "home"
//   cidr = "192.168.1.0/24"
//
//   [[network]]
//   name = "guest"
//   cidr = "192.168.2.0/24"
//   down = "2G"            # optional: the network's default, a subnet rule
//   action = "throttle 1mbit"
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <toml++/toml.h>

#include "tools/manager/address.h"

namespace bwd {

struct named_network {
    std::string name;
    manager::subnet net;
    bool operator==(const named_network&) const = default;
};

// The name `lan =` gives its one network.
inline constexpr char kLanNetworkName[] = "lan";

// The networks of a parsed configuration, in the file's order; throws
// names_error ("FILE:LINE: what is wrong") for a table without a name or a
// CIDR, a name given twice, or networks that overlap.  Keys other than
// name and cidr are left to the caller.  Empty when the file has neither.
std::vector<named_network> read_networks(const toml::table& root, const std::string& file);

// The networks of the configuration file at `path`; none when the file does
// not exist.
std::vector<named_network> networks_of(const std::string& path);

// The network that holds the address, if any.
const named_network* network_of(const std::vector<named_network>& nets, const manager::ipv4& a);

}  // namespace bwd
