// What the daemon tells those who act on usage (an enforcer of over-quota
// actions, a status page): each call comes after the change is committed
// to the database.  An observer that fails must not throw: the daemon logs
// nothing on its behalf and counting goes on regardless.
#pragma once

#include <cstdint>
#include <string>

#include "tools/store/store.h"

namespace bwd {

struct config;

struct client_transition {
    int64_t time = 0;
    std::string ip;
    std::string mac;
    uint32_t module_id = 0;  // 0: none
    bool missed = false;     // learned by reading the module's state back
    std::string note;
};

class observer {
public:
    virtual ~observer() = default;
    virtual void over_quota(const client_transition&) {}
    virtual void released(const client_transition&) {}
    virtual void period_rolled(const period_row& /*closed*/, const period_row& /*opened*/) {}
    // The module's state was read back after `reason` (lost events, a
    // restart, a reload); `transitions` of them were not seen as events.
    virtual void resynced(int64_t /*time*/, const std::string& /*reason*/, size_t /*transitions*/) {}
    // The counters were sampled into the database (every interval).
    virtual void sampled(int64_t /*time*/) {}
    // SIGHUP brought a changed configuration, now in force.
    virtual void reconfigured(const config& /*next*/) {}
};

}  // namespace bwd
