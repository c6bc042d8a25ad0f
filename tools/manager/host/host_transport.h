// The manager's transports on the user-space kernel of module/host: its
// netlink sockets and proc files, reached as the calling thread's task.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "tools/manager/transport.h"

namespace manager {

// The platform's name for the module's status file.
inline constexpr char kHostStatusName[] = "bandwidth";

// receive_buffer as for open_kernel_netlink.
std::unique_ptr<netlink_transport> open_host_netlink(std::optional<size_t> receive_buffer = {});
std::unique_ptr<status_file> open_host_status(const std::string& name = kHostStatusName);

}  // namespace manager
