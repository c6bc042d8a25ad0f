// IPv6 accounting: the IPv6 forward hook, which charges each forwarded
// packet to a device (core/device_store.h) while IPv6 is counted.  Its
// functions are module/module.h's zevezodir_forward6, zevezodir_upload6
// and zevezodir_download6.
#pragma once

#include "module/kernel_services.h"

namespace bw {

extern ks_nf_dev_hook_ops nfhos6;

}  // namespace bw
