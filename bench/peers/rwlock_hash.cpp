// A reader/writer lock over a chained hash map of clients: a packet takes
// the read side, finds its client and adds to its atomic byte counter; a
// new client is inserted under the write side.  Readers of the table share
// the read side with the packets.
#include <mutex>
#include <shared_mutex>

#include "bench/peers/peer.h"
#include "bench/router.h"

namespace bwbench::peers {
namespace {

struct client {
    host_id key;
    std::atomic<uint64_t> down{0};
    std::atomic<uint64_t> up{0};
    client* next = nullptr;
};

class rwlock_hash;
rwlock_hash* g_registered = nullptr;

class rwlock_hash : public peer {
public:
    explicit rwlock_hash(size_t population)
        : buckets_(new client*[bucket_count(population)]()), mask_(bucket_count(population) - 1)
    {
        if (g_registered)
            fail("two peers registered at once");
        g_registered = this;
        register_hook(&ops_, hook);
    }

    ~rwlock_hash() override
    {
        unregister_hook(&ops_);
        g_registered = nullptr;
        for (size_t b = 0; b <= mask_; ++b) {
            client* c = buckets_[b];
            while (c) {
                client* next = c->next;
                delete c;
                c = next;
            }
        }
    }

    counts read(host_id h) const override
    {
        std::shared_lock<std::shared_mutex> guard(lock_);
        const client* c = find(h);
        return c ? counts{c->down.load(), c->up.load()} : counts{};
    }

    uint64_t dump() const override
    {
        std::shared_lock<std::shared_mutex> guard(lock_);
        uint64_t sum = 0;
        for (size_t b = 0; b <= mask_; ++b)
            for (const client* c = buckets_[b]; c; c = c->next)
                sum += c->down.load(std::memory_order_relaxed) + c->up.load(std::memory_order_relaxed);
        return sum;
    }

private:
    client* find(host_id key) const
    {
        for (client* c = buckets_[hash32(key) & mask_]; c; c = c->next)
            if (c->key == key)
                return c;
        return nullptr;
    }

    void add(host_id key, uint32_t len, std::atomic<uint64_t> client::*counter)
    {
        {
            std::shared_lock<std::shared_mutex> guard(lock_);
            if (client* c = find(key)) {
                (c->*counter).fetch_add(len, std::memory_order_relaxed);
                return;
            }
        }
        std::unique_lock<std::shared_mutex> guard(lock_);
        client* c = find(key);
        if (!c) {
            c = new client{key};
            client*& head = buckets_[hash32(key) & mask_];
            c->next = head;
            head = c;
        }
        (c->*counter).fetch_add(len, std::memory_order_relaxed);
    }

    static unsigned hook(const ks_u8* network, unsigned linear, unsigned len, const ks_u8*, ks_s64, unsigned)
    {
        rwlock_hash* self = g_registered;
        charge(
            network, linear, len, [self](host_id h, uint32_t len) { self->add(h, len, &client::up); },
            [self](host_id h, uint32_t len) { self->add(h, len, &client::down); });
        return KS_NF_ACCEPT;
    }

    mutable std::shared_mutex lock_;
    std::unique_ptr<client*[]> buckets_;  // guarded by lock_
    size_t mask_;
    ks_nf_hook_ops ops_{};
};

}  // namespace

std::unique_ptr<peer> make_rwlock_hash(size_t population) { return std::make_unique<rwlock_hash>(population); }

}  // namespace bwbench::peers
