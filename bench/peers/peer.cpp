#include "bench/peers/peer.h"

#include "bench/router.h"

namespace bwbench::peers {

std::unique_ptr<peer> make_bare_add();
std::unique_ptr<peer> make_spin_arrays();
std::unique_ptr<peer> make_percpu_hash(size_t population);
std::unique_ptr<peer> make_rwlock_hash(size_t population);

const char* name_of(kind k)
{
    switch (k) {
    case kind::bare_add:
        return "bare_add";
    case kind::spin_arrays:
        return "spin_arrays";
    case kind::percpu_hash:
        return "percpu_hash";
    case kind::rwlock_hash:
        return "rwlock_hash";
    }
    return "?";
}

std::unique_ptr<peer> make(kind k, size_t population)
{
    switch (k) {
    case kind::bare_add:
        return make_bare_add();
    case kind::spin_arrays:
        return make_spin_arrays();
    case kind::percpu_hash:
        return make_percpu_hash(population);
    case kind::rwlock_hash:
        return make_rwlock_hash(population);
    }
    fail("unknown peer");
}

void register_hook(ks_nf_hook_ops* ops, ks_nf_hookfn fn)
{
    *ops = ks_nf_hook_ops{fn, KS_NFPROTO_IPV4, KS_NF_INET_FORWARD, KS_NF_IP_PRI_LAST, nullptr, nullptr};
    if (int err = ks_nf_register_hook(ops))
        fail("registering a peer's hook: " + std::to_string(err));
}

void unregister_hook(ks_nf_hook_ops* ops) { ks_nf_unregister_hook(ops); }

}  // namespace bwbench::peers
