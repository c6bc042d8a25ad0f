// The files a router keeps names of its LAN clients in: /etc/ethers, the
// dnsmasq lease file and odhcpd's lease (state) files.  Each parser adds
// the names its text gives to a name table; a line without the form is
// skipped, since a lease file may be rewritten while it is read and
// carries IPv6 lines we have no use for.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/manager/address.h"

namespace manager {

// Who chose a name: the admin (/etc/ethers) or a DHCP client (a lease).
enum class name_origin { admin, client };

struct host_names {
    std::map<mac_address, std::string> by_mac;
    std::map<ipv4, std::string> by_ip;
    // Why names were not taken, one line per name refused ("name \"...\"
    // of 02:00:00:00:00:05: longer than 253 bytes"), in the files' order.
    std::vector<std::string> refused;

    // A client's name: by its MAC first, else by its address; empty when
    // neither is known.
    std::string lookup(const ipv4& ip, const std::optional<mac_address>& mac) const;

    // The first name given for a key stays: sources are read in order of
    // precedence.  Names are kept as shown_host_name shows them.
    void add(const mac_address& mac, std::string_view name, name_origin origin = name_origin::client);
    void add(const ipv4& ip, std::string_view name, name_origin origin = name_origin::client);
};

// "MAC NAME" per line, # comments (ethers(5)).  A line whose second field
// is an address names nothing.
void parse_ethers(std::string_view text, host_names& into);

// dnsmasq's lease file: "EXPIRY MAC ADDRESS NAME CLIENT-ID" per line, NAME
// "*" when the client sent none; the DHCPv6 part (after "duid ...") has no
// MAC and is skipped.
void parse_dnsmasq_leases(std::string_view text, host_names& into);

// odhcpd's state file: its DHCPv4 leases are comment lines
// "# IFACE HWADDR ipv4 NAME EXPIRY HOSTID 32 ADDRESS/32", NAME "-" when none
// and prefixed "broken\x20" when it is not a valid host name; its hosts
// files hold "ADDRESS NAME..." lines.  Both forms are read.
void parse_odhcpd_leases(std::string_view text, host_names& into);

// A MAC as these files write it: six bytes of one or two hex digits
// separated by colons (ether_ntoa), or twelve hex digits.
std::optional<mac_address> parse_loose_mac(std::string_view text);

// A name as every output may show it: printable ASCII as it is; control
// bytes, and bytes past ASCII, as \xHH, except that the admin's own names
// keep their characters where they are valid UTF-8 ("zoë-laptop").  None
// for an empty name or one longer than 253 bytes (a DNS name's most), with
// the reason in `why`.
std::optional<std::string> shown_host_name(std::string_view name, name_origin origin, std::string* why = nullptr);

}  // namespace manager
