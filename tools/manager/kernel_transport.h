// The manager's transports on the running kernel: an AF_NETLINK socket
// through libmnl, and the status file under /proc.
#pragma once

#include <memory>
#include <string>

#include "tools/manager/transport.h"

namespace manager {

inline constexpr char kDefaultStatusPath[] = "/proc/bandwidth";

std::unique_ptr<netlink_transport> open_kernel_netlink();
std::unique_ptr<status_file> open_kernel_status(const std::string& path = kDefaultStatusPath);

}  // namespace manager
