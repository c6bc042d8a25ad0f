#include "core/client_store.h"

#include "core/tree_index.h"

namespace bw {

client_slot speed[kSlots];
ks_rb_root client_tree;
rcu_pointer<gateway_list> gateway_info;
atomic<ks_u32> global_id;
atomic<ks_u8> zevezodir_start;
guarded64 check_time;
atomic<ks_u8> clearing;
atomic<ks_u8> hook_active;

client_node* zevezodir_insert(client_node* fresh)
{
    assert_tree_write_locked();
    ks_u32 key = fresh->rec.ip.load();
    ks_rb_node** link = &client_tree.rb_node;
    ks_rb_node* parent = nullptr;
    while (*link) {
        client_node* c = client_node_of(*link);
        ks_u32 ip = c->rec.ip.load();
        parent = *link;
        if (key < ip)
            link = &(*link)->rb_left;
        else if (key > ip)
            link = &(*link)->rb_right;
        else
            return c;
    }
    ks_rb_link_node(&fresh->node, parent, link);
    ks_rb_insert_color(&fresh->node, &client_tree);
    return nullptr;
}

void client_record_clear(client_record* r)
{
    r->ip.store(0);
    r->over_quota.store(0);
    r->ready.store(0);
    r->id.store(0);
    record_clear(&r->w);
}

}  // namespace bw
