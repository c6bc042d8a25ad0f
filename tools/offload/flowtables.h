// The flowtables of the ruleset (nftables' flow offloading).  A flow that
// a `flow add` statement puts in one leaves the forward hook: its packets
// take the flowtable's fast path at the ingress hook of its devices, where
// neither the module counts nor bwd's chain holds.  In software that fast
// path still runs on the CPU, and conntrack sees its bytes when the
// flowtable has a counter; with hardware offload (flags offload) the
// packets never reach the CPU at all.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace offload {

struct flowtable {
    std::string family;  // ip, ip6, inet
    std::string table;
    std::string name;
    std::vector<std::string> devices;
    bool hardware = false;  // flags offload
    bool counter = false;   // conntrack accounting sees the fast path

    bool operator==(const flowtable&) const = default;
};

// The flowtables in the text of nft's `list flowtables`, in its order.
std::vector<flowtable> parse_flowtables(std::string_view listing);

// "flowtable inet filter ft (devices lan, wan; counter)"
std::string describe(const flowtable& f);
// What it means for counts and holds, in one sentence.
std::string consequence(const flowtable& f);

struct flowtable_listing {
    std::vector<flowtable> flowtables;
    std::string error;  // empty when the ruleset could be read
};

// Reads them from the calling thread's network namespace through
// libnftables (CAP_NET_ADMIN).
flowtable_listing read_flowtables();

}  // namespace offload
