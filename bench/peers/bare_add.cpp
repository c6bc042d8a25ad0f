// The limit: one atomic addition per packet into the client's counter,
// found by indexing an array with the host part.  Nothing is looked up,
// created, locked or checked.  Each client has a cache line of its own, as
// the module's slots do, so that processors counting different clients
// never share one.
#include <atomic>

#include "bench/peers/peer.h"
#include "bench/router.h"

namespace bwbench::peers {
namespace {

struct alignas(64) client_line {
    std::atomic<uint64_t> down{0};
    std::atomic<uint64_t> up{0};
};

class bare_add;
bare_add* g_registered = nullptr;

class bare_add : public peer {
public:
    bare_add() : lines_(new client_line[kHosts])
    {
        if (g_registered)
            fail("two peers registered at once");
        g_registered = this;
        register_hook(&ops_, hook);
    }

    ~bare_add() override
    {
        unregister_hook(&ops_);
        g_registered = nullptr;
    }

    counts read(host_id h) const override
    {
        return {lines_[h].down.load(std::memory_order_relaxed), lines_[h].up.load(std::memory_order_relaxed)};
    }

    uint64_t dump() const override
    {
        uint64_t sum = 0;
        for (int h = 0; h < kHosts; ++h)
            sum += lines_[h].down.load(std::memory_order_relaxed) + lines_[h].up.load(std::memory_order_relaxed);
        return sum;
    }

private:
    static unsigned hook(const ks_u8* network, unsigned linear, unsigned len, const ks_u8*, ks_s64, unsigned)
    {
        client_line* lines = g_registered->lines_.get();
        charge(
            network, linear, len, [lines](host_id h, uint32_t len) { lines[h].up.fetch_add(len, std::memory_order_relaxed); },
            [lines](host_id h, uint32_t len) { lines[h].down.fetch_add(len, std::memory_order_relaxed); });
        return KS_NF_ACCEPT;
    }

    std::unique_ptr<client_line[]> lines_;
    ks_nf_hook_ops ops_{};
};

}  // namespace

std::unique_ptr<peer> make_bare_add() { return std::make_unique<bare_add>(); }

}  // namespace bwbench::peers
