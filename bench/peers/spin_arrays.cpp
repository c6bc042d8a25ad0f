// One global spin lock over per-address arrays: every packet takes the
// lock and adds to the packet and byte counters of its client's entry, in
// an array indexed by the host part (one table per /24, laid end to end).
// A status read copies the whole table under the same lock, as such
// targets hand their tables to user space.
#include <vector>

#include "bench/peers/peer.h"
#include "bench/router.h"

namespace bwbench::peers {
namespace {

struct entry {
    uint64_t src_packets;
    uint64_t src_bytes;
    uint64_t dst_packets;
    uint64_t dst_bytes;
};

class spin_arrays;
spin_arrays* g_registered = nullptr;

class spin_arrays : public peer {
public:
    spin_arrays() : table_(kHosts, entry{})
    {
        if (g_registered)
            fail("two peers registered at once");
        g_registered = this;
        register_hook(&ops_, hook);
    }

    ~spin_arrays() override
    {
        unregister_hook(&ops_);
        g_registered = nullptr;
    }

    counts read(host_id h) const override
    {
        lock_.lock();
        counts c{table_[h].dst_bytes, table_[h].src_bytes};
        lock_.unlock();
        return c;
    }

    uint64_t dump() const override
    {
        lock_.lock();
        copy_ = table_;
        lock_.unlock();
        uint64_t sum = 0;
        for (const entry& e : copy_)
            sum += e.src_bytes + e.dst_bytes;
        return sum;
    }

private:
    static unsigned hook(const ks_u8* network, unsigned linear, unsigned len, const ks_u8*, ks_s64, unsigned)
    {
        spin_arrays* self = g_registered;
        charge(
            network, linear, len,
            [self](host_id h, uint32_t len) {
                self->lock_.lock();
                entry& e = self->table_[h];
                ++e.src_packets;
                e.src_bytes += len;
                self->lock_.unlock();
            },
            [self](host_id h, uint32_t len) {
                self->lock_.lock();
                entry& e = self->table_[h];
                ++e.dst_packets;
                e.dst_bytes += len;
                self->lock_.unlock();
            });
        return KS_NF_ACCEPT;
    }

    mutable spin_lock lock_;
    std::vector<entry> table_;   // guarded by lock_
    mutable std::vector<entry> copy_;  // the reader's own
    ks_nf_hook_ops ops_{};
};

}  // namespace

std::unique_ptr<peer> make_spin_arrays() { return std::make_unique<spin_arrays>(); }

}  // namespace bwbench::peers
