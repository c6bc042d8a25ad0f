#include "core/quota.h"
#include "uapi/bandwidth.h"
#include "core/client_store.h"
#include "core/rules.h"
#include "status/status_file.h"

namespace bw {

namespace {

constexpr ks_size_t kWriteBuffer = BW_RESET_WRITE_MAX + 1;

// What the scan of the tokens of one write has found so far: a field that a
// token does not supply keeps what the previous token left in it.
struct scan_state {
    ks_u8 mac[kMacLen];
    ks_u8 addr[4];
};

void scan_token(const char* token, scan_state* s)
{
    ks_sscanf(token, BW_RESET_REQUEST_FORMAT, &s->mac[0], &s->mac[1],
              &s->mac[2], &s->mac[3], &s->mac[4], &s->mac[5], &s->addr[0], &s->addr[1], &s->addr[2],
              &s->addr[3]);
}

void handle_request(const scan_state* s)
{
    ks_u32 addr = addr_word_from_bytes(s->addr);
    if (!bw_list_find(addr, s->mac))
        return;
    tree_write_guard lock;
    client_record* r = client_find(addr);
    if (r && record_mac(&r->w) == mac_word_from_bytes(s->mac))
        reset_client(r);
}

}  // namespace

void reset_client(client_record* r)
{
    assert_tree_write_locked();
    record_take(&r->w);
    release_mark(r);
}

ks_ssize_t proc_zevezodir_write(ks_file*, const char* ubuf, ks_size_t count, long long*)
{
    char buf[kWriteBuffer];
    scan_state scan;
    ks_memset(buf, 0, sizeof(buf));
    ks_memset(&scan, 0, sizeof(scan));

    if (count >= kWriteBuffer) {
        ks_printk("1:Too much input.");
        return -KS_EFAULT;
    }
    if (ks_copy_from_user(buf, ubuf, count))
        return -KS_EFAULT;
    buf[count] = '\0';
    tree_index_maintain();

    // Inside an RCU read side: the rules looked up, and the slots while all
    // state is being cleared, stay as they are until the write is done.
    ks_rcu_read_lock();
    if (!clearing.load(order::acquire)) {
        char* p = buf;
        for (;;) {
            p += ks_strspn(p, " ");
            if (!*p)
                break;
            char* end = ks_strpbrk(p, " ");
            if (end)
                *end = '\0';
            scan_token(p, &scan);
            handle_request(&scan);
            if (!end)
                break;
            p = end + 1;
        }
    }
    ks_rcu_read_unlock();
    return static_cast<ks_ssize_t>(count);
}

}  // namespace bw
