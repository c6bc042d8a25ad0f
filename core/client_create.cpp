#include "core/client_create.h"

#include "core/quota.h"
#include "core/tree_index.h"

namespace bw {

bool client_claim_slot(client_record* slot, ks_u32 addr_word, const ks_u8* mac)
{
    ks_u32 empty = 0;
    if (!slot->ip.compare_exchange(empty, addr_word))
        return false;
    quota_grant grant = quota_lookup(addr_word, mac);
    {
        tree_write_guard lock;
        quota_assign(slot, grant);
    }
    id_assign(slot, grant);
    slot->ready.store(1, order::seq_cst);
    return true;
}

client_record* client_create_in_tree(ks_u32 addr_word, const ks_u8* mac, ks_u32 down, ks_u32 up, ks_s64 now,
                                     bool* created)
{
    auto* fresh = static_cast<client_node*>(ks_kmalloc(sizeof(client_node), KS_GFP_ATOMIC));
    if (!fresh)
        return nullptr;
    ks_memset(fresh, 0, sizeof(*fresh));
    quota_grant grant = quota_lookup(addr_word, mac);
    client_record* r = &fresh->rec;
    r->ip.store(addr_word);
    record_init(&r->w, mac_word_from_bytes(mac), down, up, now);
    quota_assign_unpublished(r, grant);
    r->ready.store(1);

    client_node* first;
    {
        tree_write_guard lock;
        first = zevezodir_insert(fresh);
        if (!first) {
            id_assign(r, grant);
            tree_index_add(fresh);
        }
    }
    *created = !first;
    if (!first)
        return r;
    ks_kfree(fresh);
    return &first->rec;
}

}  // namespace bw
