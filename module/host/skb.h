// The packet the module's hook sees: a view of a host::packet.
#pragma once

#include "module/host/host.h"
#include "module/kernel_services.h"

namespace host {

ks_packet packet_view(const packet& p);

}  // namespace host
