// Two dynamic hash sets, one keyed by the source address of uploads and one
// by the destination of downloads, whose elements carry a packet and a byte
// counter per processor.  A packet looks its client up without a lock,
// adds an element under a spin lock when the client is new, and adds to
// its own processor's counter with plain (unlocked) arithmetic; a read sums
// every processor's counters.  This is how an nftables forward chain that
// updates two sets with per-element counters does the job, minus the
// interpretation of its rules.
//
// Each benchmark thread stands in for one processor: it takes a processor
// number of its own on its first packet and gives it back when it exits.
#include <mutex>
#include <thread>
#include <vector>

#include "bench/peers/peer.h"
#include "bench/router.h"

namespace bwbench::peers {
namespace {

// ---- processor numbers for the benchmark threads --------------------------

int possible_cpus()
{
    static const int n = static_cast<int>(std::max(1u, std::thread::hardware_concurrency())) + 2;
    return n;
}

std::mutex& cpu_mutex()
{
    static std::mutex m;
    return m;
}

std::vector<bool>& cpus_taken()
{
    static std::vector<bool> taken(static_cast<size_t>(possible_cpus()), false);
    return taken;
}

struct cpu_number {
    int id = -1;
    ~cpu_number()
    {
        if (id < 0)
            return;
        std::lock_guard<std::mutex> guard(cpu_mutex());
        cpus_taken()[static_cast<size_t>(id)] = false;
    }
};

thread_local cpu_number t_cpu;

int this_cpu()
{
    if (t_cpu.id >= 0)
        return t_cpu.id;
    std::lock_guard<std::mutex> guard(cpu_mutex());
    std::vector<bool>& taken = cpus_taken();
    for (size_t i = 0; i < taken.size(); ++i) {
        if (!taken[i]) {
            taken[i] = true;
            t_cpu.id = static_cast<int>(i);
            return t_cpu.id;
        }
    }
    fail("more forwarding threads than possible processors");
}

// ---- one set ---------------------------------------------------------------

// Written only by its own processor; read by anyone.
struct cpu_counter {
    std::atomic<uint64_t> packets{0};
    std::atomic<uint64_t> bytes{0};
};

struct element {
    host_id key;
    uint32_t index;  // of its counters in every processor's area
    std::atomic<element*> next{nullptr};
};

class counter_set {
public:
    explicit counter_set(size_t population)
        : buckets_(new std::atomic<element*>[bucket_count(population)]()),
          mask_(bucket_count(population) - 1)
    {
        for (int c = 0; c < possible_cpus(); ++c)
            areas_.emplace_back(new cpu_counter[kHosts]);
    }

    ~counter_set()
    {
        for (size_t b = 0; b <= mask_; ++b) {
            element* e = buckets_[b].load(std::memory_order_relaxed);
            while (e) {
                element* next = e->next.load(std::memory_order_relaxed);
                delete e;
                e = next;
            }
        }
    }

    void update(host_id key, uint32_t len)
    {
        size_t b = hash32(key) & mask_;
        element* e = find(b, key);
        if (!e)
            e = insert(b, key);
        cpu_counter& c = areas_[static_cast<size_t>(this_cpu())][e->index];
        c.packets.store(c.packets.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        c.bytes.store(c.bytes.load(std::memory_order_relaxed) + len, std::memory_order_relaxed);
    }

    uint64_t bytes(host_id key) const
    {
        const element* e = find(hash32(key) & mask_, key);
        return e ? sum(e->index) : 0;
    }

    uint64_t dump() const
    {
        uint64_t total = 0;
        for (size_t b = 0; b <= mask_; ++b)
            for (const element* e = buckets_[b].load(std::memory_order_acquire); e;
                 e = e->next.load(std::memory_order_acquire))
                total += sum(e->index);
        return total;
    }

private:
    element* find(size_t b, host_id key) const
    {
        for (element* e = buckets_[b].load(std::memory_order_acquire); e; e = e->next.load(std::memory_order_acquire))
            if (e->key == key)
                return e;
        return nullptr;
    }

    element* insert(size_t b, host_id key)
    {
        std::lock_guard<spin_lock> guard(insert_lock_);
        if (element* first = find(b, key))
            return first;
        auto* e = new element{key, size_++, {}};
        e->next.store(buckets_[b].load(std::memory_order_relaxed), std::memory_order_relaxed);
        buckets_[b].store(e, std::memory_order_release);
        return e;
    }

    uint64_t sum(uint32_t index) const
    {
        uint64_t total = 0;
        for (const auto& area : areas_)
            total += area[index].bytes.load(std::memory_order_relaxed);
        return total;
    }

    std::unique_ptr<std::atomic<element*>[]> buckets_;
    size_t mask_;
    spin_lock insert_lock_;
    uint32_t size_ = 0;  // guarded by insert_lock_
    std::vector<std::unique_ptr<cpu_counter[]>> areas_;  // per processor, by element index
};

// ---- the peer --------------------------------------------------------------

class percpu_hash;
percpu_hash* g_registered = nullptr;

class percpu_hash : public peer {
public:
    explicit percpu_hash(size_t population) : up_(population), down_(population)
    {
        if (g_registered)
            fail("two peers registered at once");
        g_registered = this;
        register_hook(&ops_, hook);
    }

    ~percpu_hash() override
    {
        unregister_hook(&ops_);
        g_registered = nullptr;
    }

    counts read(host_id h) const override { return {down_.bytes(h), up_.bytes(h)}; }

    uint64_t dump() const override { return up_.dump() + down_.dump(); }

private:
    static unsigned hook(const ks_u8* network, unsigned linear, unsigned len, const ks_u8*, ks_s64, unsigned)
    {
        percpu_hash* self = g_registered;
        charge(
            network, linear, len, [self](host_id h, uint32_t len) { self->up_.update(h, len); },
            [self](host_id h, uint32_t len) { self->down_.update(h, len); });
        return KS_NF_ACCEPT;
    }

    counter_set up_;
    counter_set down_;
    ks_nf_hook_ops ops_{};
};

}  // namespace

std::unique_ptr<peer> make_percpu_hash(size_t population) { return std::make_unique<percpu_hash>(population); }

}  // namespace bwbench::peers
