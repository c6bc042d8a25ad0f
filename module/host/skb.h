// The packet the module's hook sees: a view of a host::packet.
#pragma once

#include "module/host/host.h"
#include "module/kernel_services.h"

namespace host {

// What the forward hook is handed of a packet (kernel_services.h).
struct packet_view {
    const ks_u8* network;
    unsigned linear;
    unsigned len;
    const ks_u8* link_source;
    ks_s64 now;
    unsigned segment_headers;
    int in_ifindex;
    int out_ifindex;

    unsigned call(ks_nf_hookfn hook) const { return hook(network, linear, len, link_source, now, segment_headers); }
    unsigned call(ks_nf_dev_hookfn hook) const
    {
        return hook(network, linear, len, link_source, now, segment_headers, in_ifindex, out_ifindex);
    }
};

packet_view view_of(const packet& p);

}  // namespace host
