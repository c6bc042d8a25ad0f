// The packet buffer the module's hook sees: a view of a host::packet.
#pragma once

#include "module/host/host.h"

struct ks_skb {
    const host::packet* pkt;
};
