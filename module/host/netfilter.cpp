// Netfilter hook chains, one per (protocol family, hook point), each an RCU
// list ordered by priority, registration order among equals.  Packets walk
// a chain inside an RCU read side with bottom halves off, as the kernel's
// softirq does; unregistration waits for a grace period, so no call of the
// hook runs once it returns.
#include <atomic>
#include <cstdio>
#include <mutex>

#include "module/host/faults.h"
#include "module/host/internal.h"
#include "module/host/skb.h"
#include "module/kernel_services.h"

namespace host {
namespace {

constexpr int kProtocols = 13;  // NFPROTO_NUMPROTO
constexpr unsigned kHookPoints = 8;

// One registration: a plain hook or one told the interfaces.
struct hook_entry {
    const void* record;
    ks_nf_hookfn hook;
    ks_nf_dev_hookfn dev_hook;
    int priority;
    const void* active;
    std::atomic<hook_entry*> next{nullptr};
};

std::atomic<hook_entry*> g_chains[kProtocols][kHookPoints];
std::mutex g_chains_mutex;  // serialises writers; readers use RCU

std::atomic<hook_entry*>* chain_of(int pf, unsigned hooknum)
{
    if (pf < 0 || pf >= kProtocols || hooknum >= kHookPoints)
        return nullptr;
    return &g_chains[pf][hooknum];
}

}  // namespace

unsigned forward(const packet& p)
{
    if (p.network_offset > p.bytes.size())
        detail::bug("forward: network header beyond the packet");
    const packet_view view = view_of(p);
    unsigned verdict = KS_NF_ACCEPT;
    detail::local_bh_disable();
    ks_rcu_read_lock();
    auto& head = g_chains[p.ip_version == 6 ? KS_NFPROTO_IPV6 : KS_NFPROTO_IPV4][KS_NF_INET_FORWARD];
    for (hook_entry* e = head.load(std::memory_order_acquire); e;
         e = e->next.load(std::memory_order_acquire)) {
        if (e->active && !__atomic_load_n(static_cast<const ks_u8*>(e->active), __ATOMIC_RELAXED))
            continue;  // inactive: accepted without a call
        verdict = e->dev_hook ? view.call(e->dev_hook) : view.call(e->hook);
        if (verdict != KS_NF_ACCEPT)
            break;  // dropped (or stolen): later hooks never see it
    }
    ks_rcu_read_unlock();
    detail::local_bh_enable();
    return verdict;
}

}  // namespace host

namespace host {
namespace {

int register_entry(const void* record, int pf, unsigned hooknum, const hook_entry& proto, void** platform)
{
    detail::might_sleep("nf_register_hook");
    auto* head = chain_of(pf, hooknum);
    if (!head)
        return -KS_EINVAL;
    if (detail::fault_take(detail::fault::nf_register))
        return -KS_ENOMEM;
    auto* entry = new hook_entry;
    entry->record = record;
    entry->hook = proto.hook;
    entry->dev_hook = proto.dev_hook;
    entry->priority = proto.priority;
    entry->active = proto.active;
    std::lock_guard<std::mutex> guard(g_chains_mutex);
    for (hook_entry* e = head->load(std::memory_order_relaxed); e; e = e->next.load(std::memory_order_relaxed))
        if (e->record == record)
            detail::bug("nf_register_hook: hook record registered twice");
    std::atomic<hook_entry*>* link = head;
    for (hook_entry* e = link->load(std::memory_order_relaxed); e && e->priority <= entry->priority;
         e = link->load(std::memory_order_relaxed))
        link = &e->next;
    entry->next.store(link->load(std::memory_order_relaxed), std::memory_order_relaxed);
    link->store(entry, std::memory_order_release);
    *platform = entry;
    return 0;
}

void unregister_entry(const void* record, int pf, unsigned hooknum, void** platform)
{
    detail::might_sleep("nf_unregister_hook");
    auto* head = chain_of(pf, hooknum);
    hook_entry* found = nullptr;
    if (head) {
        std::lock_guard<std::mutex> guard(g_chains_mutex);
        for (std::atomic<hook_entry*>* link = head; hook_entry* e = link->load(std::memory_order_relaxed);
             link = &e->next) {
            if (e->record == record) {
                link->store(e->next.load(std::memory_order_relaxed), std::memory_order_release);
                found = e;
                break;
            }
        }
    }
    if (!found) {
        std::fprintf(stderr, "WARNING: nf_unregister_hook: hook not found\n");
        return;
    }
    *platform = nullptr;
    ks_synchronize_rcu();
    delete found;
}

}  // namespace
}  // namespace host

extern "C" {

int ks_nf_register_hook(struct ks_nf_hook_ops* ops)
{
    host::hook_entry proto{ops, ops->hook, nullptr, ops->priority, ops->active};
    return host::register_entry(ops, ops->pf, ops->hooknum, proto, &ops->platform);
}

void ks_nf_unregister_hook(struct ks_nf_hook_ops* ops)
{
    host::unregister_entry(ops, ops->pf, ops->hooknum, &ops->platform);
}

int ks_nf_register_dev_hook(struct ks_nf_dev_hook_ops* ops)
{
    host::hook_entry proto{ops, nullptr, ops->hook, ops->priority, ops->active};
    return host::register_entry(ops, ops->pf, ops->hooknum, proto, &ops->platform);
}

void ks_nf_unregister_dev_hook(struct ks_nf_dev_hook_ops* ops)
{
    host::unregister_entry(ops, ops->pf, ops->hooknum, &ops->platform);
}

}  // extern "C"
