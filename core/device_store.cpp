#include "core/device_store.h"

#include "core/quota.h"

namespace bw {

static_assert(kDevices == BW_IPV6_DEVICES, "the device table's size is part of the protocol");

device_entry devices[kDevices];
atomic<ks_u8> ipv6_on;
atomic<ks_u32> ipv6_lan;
record_wide ipv6_unattributed;
atomic<ks_u32> device_count;

learned_address addresses[kAddresses];

namespace {

// An entry's address and device as one consistent copy.
struct address_copy {
    address_key key;
    ks_u32 device;
};

address_copy read_entry(const learned_address* e)
{
    for (;;) {
        ks_u32 s = e->seq.load(order::acquire);
        if (s & 1)
            continue;
        address_copy c;
        for (int i = 0; i < 4; ++i)
            c.key.w[i] = e->key[i].load();
        c.device = e->device.load();
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if (e->seq.load() == s)
            return c;
    }
}

bool same(const address_key& a, const address_key& b)
{
    return a.w[0] == b.w[0] && a.w[1] == b.w[1] && a.w[2] == b.w[2] && a.w[3] == b.w[3];
}

// The first record found with the MAC: the slots, then the tree.
client_record* record_with_mac(ks_u64 mac_word)
{
    for (client_slot& s : speed)
        if (s.rec.ip.load(order::acquire) && s.rec.ready.load(order::acquire) && record_mac(&s.rec.w) == mac_word)
            return &s.rec;
    tree_read_guard lock;
    for (ks_rb_node* n = ks_rb_first(&client_tree); n; n = ks_rb_next(n))
        if (record_mac(&client_node_of(n)->rec.w) == mac_word)
            return &client_node_of(n)->rec;
    return nullptr;
}

}  // namespace

device_entry* device_find(ks_u64 mac_word)
{
    ks_u32 b = device_bucket(mac_word);
    for (int i = 0; i < kDevices; ++i) {
        device_entry* d = &devices[(b + i) % kDevices];
        if (!d->used.load(order::acquire))
            return nullptr;
        if (device_mac(d) == mac_word)
            return d;
    }
    return nullptr;
}

device_entry* device_create(const ks_u8* mac, ks_s64 now)
{
    ks_u64 mac_word = mac_word_from_bytes(mac);
    client_record* linked = record_with_mac(mac_word);
    quota_grant grant = linked ? quota_grant{0, 0, false} : quota_lookup(0, mac);

    tree_write_guard lock;
    ks_u32 b = device_bucket(mac_word);
    for (int i = 0; i < kDevices; ++i) {
        device_entry* d = &devices[(b + i) % kDevices];
        if (d->used.load()) {
            if (device_mac(d) == mac_word)
                return d;  // made by another processor meanwhile
            continue;
        }
        d->mac_lo.store(static_cast<ks_u32>(mac_word));
        d->mac_hi.store(static_cast<ks_u32>(mac_word >> 32));
        d->link_tried.store(static_cast<ks_u32>(now));
        client_record* own = own_record(d);
        record_init(&own->w, mac_word, 0, 0, now);
        quota_assign_unpublished(own, grant);
        if (!linked)
            id_assign(own, grant);
        own->ready.store(1);
        d->target.assign(linked ? linked : own);
        d->used.store(1, order::release);
        device_count.store(device_count.load() + 1);
        return d;
    }
    return nullptr;
}

void device_relink(device_entry* d, ks_s64 now)
{
    ks_u32 tried = d->link_tried.load();
    if (static_cast<int>(static_cast<ks_u32>(now) - tried) < kRelinkInterval ||
        !d->link_tried.compare_exchange(tried, static_cast<ks_u32>(now)))
        return;
    if (client_record* r = record_with_mac(device_mac(d))) {
        tree_write_guard lock;
        d->target.assign(r);
    }
}

device_entry* device_charging(const client_record* r)
{
    device_entry* d = device_find(record_mac(&r->w));
    return d && d->target.dereference() == r ? d : nullptr;
}

// address_entry_find, asked again while it is unsure.
static learned_address* find_entry(const ks_u8* addr, ks_s64 now, ks_u32* device)
{
    for (;;) {
        learned_address* e;
        switch (address_entry_find(addr, now, &e, device)) {
        case address_lookup::found: return e;
        case address_lookup::none: return nullptr;
        case address_lookup::unsure: break;
        }
    }
}

device_entry* address_find(const ks_u8* addr, ks_s64 now)
{
    ks_u32 device;
    if (!find_entry(addr, now, &device))
        return nullptr;
    return &devices[device - 1];
}

void address_learn(const ks_u8* addr, device_entry* d, ks_s64 now)
{
    address_key k = address_key_of(addr);
    ks_u32 device = static_cast<ks_u32>(d - devices) + 1;
    ks_u32 found;
    if (learned_address* e = find_entry(addr, now, &found); e && found == device) {
        if (e->seen.load() != static_cast<ks_u32>(now))
            e->seen.store(static_cast<ks_u32>(now));
        return;
    }

    // The address's entry, else an empty or idle one, else the least
    // recently seen of the window.
    tree_write_guard lock;
    ks_u32 b = address_bucket(k);
    learned_address* pick = nullptr;
    learned_address* oldest = nullptr;
    for (int i = 0; i < kAddressWindow; ++i) {
        learned_address* e = address_window_entry(b, i);
        address_copy c = read_entry(e);
        if (c.device && same(c.key, k)) {
            pick = e;
            break;
        }
        if (!pick && (!c.device || !address_live(e->seen.load(), now)))
            pick = e;
        if (!oldest || static_cast<int>(e->seen.load() - oldest->seen.load()) < 0)
            oldest = e;
    }
    if (!pick)
        pick = oldest;
    pick->seq.store(pick->seq.load() + 1);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    for (int i = 0; i < 4; ++i)
        pick->key[i].store(k.w[i]);
    pick->device.store(device);
    pick->seen.store(static_cast<ks_u32>(now));
    pick->seq.store(pick->seq.load() + 1, order::release);
}

void device_store_clear()
{
    for (learned_address& e : addresses) {
        e.device.store(0);
        for (auto& w : e.key)
            w.store(0);
        e.seen.store(0);
    }
    for (int i = 0; i < kDevices; ++i) {
        device_entry& d = devices[i];
        d.used.store(0);
        d.mac_lo.store(0);
        d.mac_hi.store(0);
        d.target.assign(nullptr);
        d.link_tried.store(0);
        record_clear(&d.share);
        client_record_clear(&device_records[i].rec);
    }
    record_clear(&ipv6_unattributed);
    device_count.store(0);
}

void device_shares_reset()
{
    assert_tree_write_locked();
    for (device_entry& d : devices)
        record_take(&d.share);
}

ks_u32 addresses_live(ks_s64 now)
{
    ks_u32 n = 0;
    for (learned_address& e : addresses)
        if (read_entry(&e).device && address_live(e.seen.load(), now))
            n++;
    return n;
}

bool address_at(ks_u32 index, ks_s64 now, address_view* out)
{
    const learned_address* e = &addresses[index % kAddresses];
    for (;;) {
        ks_u32 s = e->seq.load(order::acquire);
        if (s & 1)
            continue;
        address_key k;
        for (int i = 0; i < 4; ++i)
            k.w[i] = e->key[i].load();
        ks_u32 device = e->device.load();
        ks_u32 seen = e->seen.load();
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if (e->seq.load() != s)
            continue;
        if (!device || device > kDevices || !address_live(seen, now))
            return false;
        ks_memcpy(out->addr, k.w, sizeof(out->addr));
        out->device = &devices[device - 1];
        int idle = static_cast<int>(static_cast<ks_u32>(now) - seen);  // another processor's later second: 0
        out->idle = idle > 0 ? static_cast<ks_u32>(idle) : 0;
        return true;
    }
}

}  // namespace bw
