// What the daemon tells those who act on its clients (the nftables
// enforcement, the status page): after each step is committed to the
// database, the new snapshot and the step with what changed.  Observers
// only read what they are given: they never call back into the daemon.  An
// observer that fails must not throw: the daemon logs nothing on its behalf
// and counting goes on regardless.
#pragma once

#include "tools/bwd/clients.h"

namespace bwd {

class observer {
public:
    virtual ~observer() = default;
    virtual void stepped(const std::shared_ptr<const snapshot>& now, const step& s) = 0;
};

}  // namespace bwd
