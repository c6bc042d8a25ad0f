// The [names] table of bwd's configuration: where client names come from.
// bwd reads it with the rest of its file, bwctl on its own, so that both
// name clients from the same files.
//
//   [names]
//   ethers = "/etc/ethers"
//   dnsmasq = ["/var/lib/misc/dnsmasq.leases", "/tmp/dhcp.leases"]
//   odhcpd = "/tmp/hosts/odhcpd"
//
// Each takes one absolute path or a list of them; one left out keeps its
// default files, an empty list reads none.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include <toml++/toml.h>

#include "tools/manager/hostnames.h"

namespace bwd {

// "FILE:LINE: what is wrong".
class names_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::vector<manager::name_source> read_name_sources(const toml::node& names, const std::string& file);

// The [names] of the configuration file at `path`; the defaults when the
// file does not exist or has no [names].  The rest of the file is not
// looked at.
std::vector<manager::name_source> name_sources_of(const std::string& path);

// The configuration file at `path` parsed as bwd reads it: a regular file
// within kConfigFileLimit, its text checked before toml++ sees it.  Throws
// names_error naming the file (and the line).
toml::table config_root_of(const std::string& path);

// The state_dir of the configuration file at `path`, where bwd keeps its
// database; `fallback` when the file does not exist or sets none.  The
// rest of the file is not looked at.
std::string state_dir_of(const std::string& path, const std::string& fallback);

}  // namespace bwd
