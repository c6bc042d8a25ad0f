// Packet accounting: the forward hook and the charge of one packet to one
// LAN client.
#pragma once

#include "core/client_store.h"

namespace bw {

extern ks_nf_hook_ops nfhos;

unsigned int in_func(const ks_u8* network, unsigned int linear, unsigned int len, const ks_u8* link_source,
                     ks_s64 now);

}  // namespace bw
