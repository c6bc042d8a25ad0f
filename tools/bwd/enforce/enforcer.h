// Keeps the daemon's nftables table in step with the over-quota clients.
//
// The enforcer holds what the table should be (the layout, and each held
// client with its action) and what it last made the kernel hold.  A change
// goes to the kernel at once as element additions and deletions; when that
// fails, the whole table is replaced; when that fails too, the error is
// logged and the table is marked out of step, and retry() (the daemon's
// timer) replaces it again until it succeeds.  A failure never throws:
// counting goes on whatever nftables says.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/bwd/enforce/nft.h"
#include "tools/bwd/enforce/ruleset.h"

namespace bwd::enforce {

enum class log_level { error, warning, info };
using log_sink = std::function<void(log_level, const std::string&)>;

class enforcer {
public:
    enforcer(std::unique_ptr<nft_runner> nft, log_sink log);

    // Lays the table out anew with these clients held, replacing any table
    // of the name: at start (the clients the module has marked) and after a
    // change of configuration.
    void reset(const table_layout& layout, const std::vector<held_client>& clients);

    // Names the table without touching nftables (for remove()).
    void reset_layout(const table_layout& layout) { layout_ = layout; }

    // An over-quota client: into its action's sets at once.  A client held
    // already takes the new action.
    void hold(const held_client& client);
    // A released client: out of every set.
    void release(const manager::ipv4& ip);
    // A released device seen over IPv6 only (held by its MAC alone).
    void release_device(const manager::mac_address& mac);
    // Everyone out: a new period, a reset of all counters.
    void release_all();

    // Replaces the table when it is out of step; true when it is in step.
    bool retry();
    bool in_step() const { return applied_.has_value(); }

    // The daemon stops: the table stays as it is (so that the clients over
    // quota stay held while no daemon runs), or goes when `remove`.
    void shutdown(bool remove);
    // Takes the table away if there is one (nothing is said when there is
    // none, or no nftables at all), and holds no one any more.
    void remove();

    // A client held by its address, a device (address 0.0.0.0) by its MAC.
    using held_key = std::pair<manager::ipv4, manager::mac_address>;
    const std::map<held_key, held_client>& held() const { return held_; }
    const table_layout& layout() const { return layout_; }
    // The handle it runs its scripts through, for others that read the
    // ruleset.
    nft_runner& nft() { return *nft_; }

private:
    void apply();
    bool replace();
    void failed(const std::string& what, const nft_result& r);

    std::unique_ptr<nft_runner> nft_;
    log_sink log_;
    table_layout layout_;
    static held_key key_of(const held_client& c);
    std::map<held_key, held_client> held_;
    std::optional<set_contents> applied_;  // none: the kernel's table is not known to match
    std::string last_error_;
};

}  // namespace bwd::enforce
