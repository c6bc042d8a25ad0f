// IPv6 accounting: the IPv6 forward hook, which charges each forwarded
// packet to a device (core/device_store.h) while IPv6 is counted.
#pragma once

#include "module/kernel_services.h"

namespace bw {

extern ks_nf_dev_hook_ops nfhos6;

unsigned int in6_func(const ks_u8* network, unsigned int linear, unsigned int len, const ks_u8* link_source,
                      ks_s64 now, unsigned int segment_headers, int in_ifindex, int out_ifindex);

}  // namespace bw
