// One quota rule as the manager installs it with the client command.
#pragma once

#include <cstdint>
#include <optional>

#include "tools/manager/address.h"

namespace manager {

enum class match_kind : uint8_t { mac, ip, range, subnet };

struct rule {
    match_kind kind = match_kind::ip;
    mac_address mac;  // kind mac
    ipv4 first;       // kind ip: the address; kind range: its first address; kind subnet: the network
    ipv4 last;        // kind range: its last address; kind subnet: the netmask
    // In KiB; 0 means no quota.  Absent: no attribute is sent and the
    // module applies its default of 1 MiB.
    std::optional<uint64_t> up_kib;
    std::optional<uint64_t> down_kib;
};

// Where a rule's addresses lie against the LAN subnet.  The module counts
// only clients inside it, so a rule outside never matches anyone.
enum class subnet_fit {
    inside,   // every address inside, or a MAC rule, which matches whatever the address
    partly,   // a range or subnet of which only some addresses lie inside
    outside,  // no address inside
};
subnet_fit fit_in_subnet(const rule& r, const subnet& s);

}  // namespace manager
