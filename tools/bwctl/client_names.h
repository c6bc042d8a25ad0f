// The names bwctl shows for clients (show, usage): read from the files the
// [names] of bwd's configuration lists, or from the default files when
// there is no configuration.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/bwctl/command.h"
#include "tools/manager/hostname_files.h"
#include "tools/names/networks_config.h"

namespace bwctl {

// None when the output is numeric (-n), or where names do not apply (an
// environment without bwd_config, such as bwsim's).  A configuration that
// cannot be read is said on standard error, and the default files are read
// instead.
std::shared_ptr<const manager::host_names> client_names(const invocation& inv);

// The LAN networks' names for the NETWORK column and --network: those bwd's
// configuration gives, else the module's networks by their CIDR.
class network_names {
public:
    network_names(std::vector<bwd::named_network> configured, std::vector<manager::subnet> module);
    // The name of the network that holds the address; "-" when none does.
    std::string name_of(const manager::ipv4& a) const;
    // Whether the column is worth showing: more than one network.
    bool several() const { return known_.size() > 1; }
    // Whether `wanted`, a name or a CIDR, is a network known here, and
    // whether it holds the address.
    bool knows(const std::string& wanted) const;
    bool holds(const std::string& wanted, const manager::ipv4& a) const;

private:
    std::vector<bwd::named_network> known_;
};

// Who says that bwd's configuration cannot be read: this call, or
// client_names() of the same command (unless -n leaves names out).
enum class config_fault { said_here, said_with_names };

// bwd's configured networks (none when there is no configuration or it
// cannot be read) with the module's.
network_names network_names_of(const invocation& inv, config_fault fault, std::vector<manager::subnet> module = {});

// Takes --network NAME (or --network=NAME) out of the arguments.
std::optional<std::string> take_network_option(std::vector<std::string>& args);

}  // namespace bwctl
