// The manager's transports on the running kernel: an AF_NETLINK socket
// through libmnl, and the status file under /proc.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "tools/manager/transport.h"

namespace manager {

inline constexpr char kDefaultStatusPath[] = "/proc/bandwidth";

// receive_buffer: SO_RCVBUF for the socket (the kernel doubles it); none
// keeps the system's default.  A listener that must not lose events asks
// for room for a burst of them.
std::unique_ptr<netlink_transport> open_kernel_netlink(std::optional<size_t> receive_buffer = {});
std::unique_ptr<status_file> open_kernel_status(const std::string& path = kDefaultStatusPath);

}  // namespace manager
