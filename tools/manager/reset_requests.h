// Reset requests written to the status file: tokens "mac=a.b.c.d"
// separated by spaces, at most BW_RESET_WRITE_MAX bytes per write.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "tools/manager/address.h"
#include "uapi/bandwidth.h"

namespace manager {

struct reset_target {
    mac_address mac;
    ipv4 ip;
};

std::string reset_token(const reset_target& t);

// The tokens of all targets, in order, packed into as few writes as fit;
// a token never straddles two writes.
std::vector<std::string> reset_writes(std::span<const reset_target> targets,
                                      size_t limit = BW_RESET_WRITE_MAX);

}  // namespace manager
