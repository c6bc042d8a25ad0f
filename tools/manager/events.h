// The module's multicast events on "bwevents": a client went over quota,
// or was released.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tools/manager/address.h"
#include "tools/manager/error.h"
#include "tools/manager/replies.h"

namespace manager {

enum class event_kind { over_quota, release };

// Every attribute may be absent: the module leaves out an address or id of
// 0 and a missing MAC.
struct event {
    event_kind kind = event_kind::over_quota;
    std::optional<ipv4> ip;
    std::optional<uint32_t> id;
    std::optional<std::string> mac;  // as the module formatted it
};

// "over-quota" or "release".
std::string_view event_name(event_kind k);

// Events went missing: the socket's receive queue overflowed (ENOBUFS) and
// the kernel dropped what did not fit.  The module's state has to be read
// back (session::records) to learn the transitions that were missed.
class events_lost : public error {
public:
    events_lost();
};

// None for anything that is not an event of the family `family_id`.
// Attributes too short for their payload count as absent.
std::optional<event> decode_event(bytes_view message, uint16_t family_id);

}  // namespace manager
