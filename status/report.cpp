#include "uapi/bandwidth.h"
#include "core/quota.h"
#include "core/client_store.h"
#include "status/status_file.h"

namespace bw {

const ks_proc_ops proc_zevezodir_operations = {proc_zevezodir_open, proc_zevezodir_write};

int proc_zevezodir_open(ks_inode*, ks_file* file)
{
    tree_index_maintain();
    return ks_single_open(file, zevezodir_proc_read, nullptr);
}

namespace {

void show_line(ks_seq_file* m, const client_record* r)
{
    ks_u8 ip[4];
    ks_u8 mac[kMacLen];
    addr_word_to_bytes(r->ip.load(), ip);
    mac_word_to_bytes(record_mac(&r->w), mac);
    ks_seq_printf(m, BW_STATUS_LINE_FORMAT, ip[0], ip[1],
                  ip[2], ip[3], mac[0], mac[1], mac[2], mac[3], mac[4], mac[5],
                  static_cast<unsigned long long>(record_bytes(&r->w, direction::down)),
                  static_cast<unsigned long long>(record_bytes(&r->w, direction::up)),
                  static_cast<int>(r->over_quota.load()));
}

// A slot client is shown while it has downloaded something and was seen in
// the last 1200 seconds; the clock is read only for slots that pass the
// cheap tests.
bool slot_shown(const client_record* r)
{
    if (record_bytes(&r->w, direction::down) == 0 || mac_is_zero(record_mac(&r->w)))
        return false;
    ks_s64 age = seconds_between(record_last_seen(&r->w), ks_wall_seconds());
    return age >= 0 && age <= kIdleLimit;
}

}  // namespace

int zevezodir_proc_read(ks_seq_file* m, void*)
{
    for (const client_slot& s : speed)
        if (slot_shown(&s.rec))
            show_line(m, &s.rec);

    tree_read_guard lock;
    for (ks_rb_node* n = ks_rb_first(&client_tree); n; n = ks_rb_next(n)) {
        const client_record* r = &client_node_of(n)->rec;
        if (r->ip.load() != 0 && !mac_is_zero(record_mac(&r->w)))
            show_line(m, r);
    }
    return 0;
}

}  // namespace bw
