// The daemon's over-quota actions in nftables: it holds each client over
// quota with the action of the rule covering it, and lets it go at its
// release, a rollover or a reset.  It reads only the daemon's snapshots.
//
// It touches nothing before the daemon's first read-back of the module (at
// start): a restarted daemon leaves the table it finds as it is until it
// knows the module's marks, then lays the table out from them, so that a
// held client is never let go in between.  Every later read-back lays it
// out again, and every sample retries a table nftables refused.  A
// configuration whose rules all notify needs no table: none is made, and
// one left from before is taken away.
#pragma once

#include <memory>
#include <optional>

#include "tools/bwd/clients.h"
#include "tools/bwd/enforce/enforcer.h"
#include "tools/bwd/log.h"

namespace bwd {

class enforcement {
public:
    enforcement(std::unique_ptr<enforce::nft_runner> nft, logger& log);

    void stepped(const snapshot& now, const step& s);

    // The daemon stops: the table stays unless `remove`.
    void shutdown(bool remove);

    // True while the table is as wanted, or none is wanted.
    bool in_step() const { return !active_ || enforcer_.in_step(); }

private:
    void lay_out(const snapshot& now);

    enforce::enforcer enforcer_;
    bool laid_out_ = false;
    bool active_ = false;  // some rule blocks or throttles
};

}  // namespace bwd
