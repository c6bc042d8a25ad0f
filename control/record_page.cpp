// Commands 8 and 9: one page of records, read or taken.  A page walks the
// slots by index, then the tree in ascending address, and stops where the
// next record no longer fits the reply; the reply's cursor says where the
// next page starts (uapi/bandwidth.h).
#include "control/family.h"
#include "core/record_ops.h"
#include "core/client_store.h"
#include "core/device_store.h"

namespace bw {

namespace {

enum class page_mode { read, take };

constexpr ks_u64 kTreeCursor = BW_PAGE_CURSOR_TREE;
constexpr ks_u64 kDeviceCursor = BW_PAGE_CURSOR_DEVICE;
constexpr ks_u64 kEndCursor = kDeviceCursor + kDevices;
static_assert(kDeviceCursor == kTreeCursor + 0x100000000ULL, "devices follow every tree cursor");

// The room of one attribute with `payload` bytes, and of one record
// container with every attribute.
constexpr ks_size_t attr_room(ks_size_t payload) { return KS_NLA_ALIGN(KS_NLA_HDRLEN + payload); }
constexpr ks_size_t kRecordRoom = attr_room(0) + attr_room(4) + attr_room(kMacLen) + 5 * attr_room(8) +
                                  attr_room(4) + 2 * attr_room(1);
constexpr ks_size_t kCursorRoom = attr_room(8);
constexpr ks_size_t kIpv6Room = 2 * attr_room(8);

// A record's IPv6 bytes, beside its totals; carried while IPv6 is counted
// or devices are still held.
struct ipv6_part {
    bool carried;
    ks_u64 down, up;
};

// One record container; false, with the message as it was, when it does
// not fit.
bool put_record(ks_msg* msg, int container, const record_snapshot& s, ks_u8 store, const ipv6_part& v6)
{
    ks_nlattr* nest = ks_nla_nest_start(msg, container);
    if (!nest)
        return false;
    ks_u8 ip[4];
    addr_word_to_bytes(s.ip, ip);
    ks_u8 mac[kMacLen];
    mac_word_to_bytes(s.mac, mac);
    bool ok = ks_nla_put(msg, BW_RECORD_ATTR_IP, 4, ip) == 0 &&
              ks_nla_put(msg, BW_RECORD_ATTR_MAC, kMacLen, mac) == 0 &&
              ks_nla_put(msg, BW_RECORD_ATTR_DOWN_BYTES, 8, &s.down_bytes) == 0 &&
              ks_nla_put(msg, BW_RECORD_ATTR_UP_BYTES, 8, &s.up_bytes) == 0 &&
              ks_nla_put(msg, BW_RECORD_ATTR_DOWN_LIMIT, 8, &s.down_limit) == 0 &&
              ks_nla_put(msg, BW_RECORD_ATTR_UP_LIMIT, 8, &s.up_limit) == 0 &&
              ks_nla_put(msg, BW_RECORD_ATTR_LAST_SEEN, 8, &s.last_seen) == 0 &&
              ks_nla_put(msg, BW_RECORD_ATTR_ID, 4, &s.id) == 0 &&
              ks_nla_put(msg, BW_RECORD_ATTR_OVER_QUOTA, 1, &s.over_quota) == 0 &&
              ks_nla_put(msg, BW_RECORD_ATTR_STORE, 1, &store) == 0;
    if (ok && v6.carried)
        ok = ks_nla_put(msg, BW_RECORD_ATTR_DOWN6_BYTES, 8, &v6.down) == 0 &&
             ks_nla_put(msg, BW_RECORD_ATTR_UP6_BYTES, 8, &v6.up) == 0;
    if (!ok) {
        ks_nla_nest_cancel(msg, nest);
        return false;
    }
    ks_nla_nest_end(msg, nest);
    return true;
}

// Fills one page into `msg`; returns the cursor of the next page, or
// kEndCursor when the walk is through.
class page_writer {
public:
    page_writer(ks_msg* msg, page_mode mode)
        : msg_(msg), mode_(mode), ipv6_(ipv6_lan.load() != 0 || device_count.load() != 0)
    {
    }

    // False when the record does not fit beside the cursor; for a take, its
    // bytes stay in the record.  The caller holds the write lock for a take.
    bool emit(client_record* r, ks_u8 store)
    {
        if (ks_msg_tailroom(msg_) < kRecordRoom + (ipv6_ ? kIpv6Room : 0) + kCursorRoom)
            return false;
        bool take = mode_ == page_mode::take;
        record_snapshot s = take ? record_take_counters(r) : record_read(r);
        ipv6_part v6 = {ipv6_, 0, 0};
        // A device record counts IPv6 alone; an IPv4 record's IPv6 part is
        // its device's share.
        device_entry* d = ipv6_ && store != BW_STORE_DEVICE ? device_charging(r) : nullptr;
        if (store == BW_STORE_DEVICE) {
            v6.down = s.down_bytes;
            v6.up = s.up_bytes;
        } else if (d) {
            record_totals t = take ? record_take(&d->share)
                                   : record_totals{record_bytes(&d->share, direction::down),
                                                   record_bytes(&d->share, direction::up)};
            v6.down = t.down;
            v6.up = t.up;
        }
        if (put_record(msg_, ++containers_, s, store, v6))
            return true;
        if (take) {
            record_give_back(r, s.down_bytes, s.up_bytes);
            if (d) {
                record_credit(&d->share, direction::down, v6.down);
                record_credit(&d->share, direction::up, v6.up);
            }
        }
        return false;
    }

    // Device records in use, by index: those that are their device's record
    // or still hold bytes or a mark.
    ks_u64 devices_from(ks_u64 from)
    {
        for (ks_u64 i = from; i < kDevices; ++i) {
            client_record* r = &device_records[i].rec;
            if (!devices[i].used.load(order::acquire) || !shown(&devices[i], r))
                continue;
            tree_write_guard lock;  // a take and a read alike: shares and marks change under it
            if (!emit(r, BW_STORE_DEVICE))
                return kDeviceCursor + i;
        }
        return kEndCursor;
    }

    ks_u64 slots(ks_u64 from)
    {
        for (ks_u64 i = from; i < kSlots; ++i) {
            client_record* r = &speed[i].rec;
            if (!r->ip.load(order::acquire))
                continue;
            bool fitted;
            if (mode_ == page_mode::take) {
                tree_write_guard lock;
                fitted = emit(r, BW_STORE_SLOT);
            } else {
                fitted = emit(r, BW_STORE_SLOT);
            }
            if (!fitted)
                return i;
        }
        return kTreeCursor;
    }

    ks_u64 tree(ks_u32 from)
    {
        if (mode_ == page_mode::take) {
            tree_write_guard lock;
            return tree_locked(from);
        }
        tree_read_guard lock;
        return tree_locked(from);
    }

private:
    ks_u64 tree_locked(ks_u32 from)
    {
        for (ks_rb_node* n = lower_bound(from); n; n = ks_rb_next(n)) {
            client_record* r = &client_node_of(n)->rec;
            if (!emit(r, BW_STORE_TREE))
                return kTreeCursor + r->ip.load();
        }
        return kDeviceCursor;
    }

    static bool shown(device_entry* d, client_record* r)
    {
        return d->target.dereference() == r || record_bytes(&r->w, direction::down) ||
               record_bytes(&r->w, direction::up) || r->over_quota.load();
    }

    // The first node whose address is `key` or above.  Under the lock.
    static ks_rb_node* lower_bound(ks_u32 key)
    {
        ks_rb_node* n = client_tree.rb_node;
        ks_rb_node* best = nullptr;
        while (n) {
            if (client_node_of(n)->rec.ip.load() >= key) {
                best = n;
                n = n->rb_left;
            } else {
                n = n->rb_right;
            }
        }
        return best;
    }

    ks_msg* msg_;
    page_mode mode_;
    bool ipv6_;
    int containers_ = 0;
};

int record_page(ks_genl_info* info, page_mode mode, ks_u8 cmd)
{
    tree_index_maintain();
    ks_u64 cursor;
    if (int err = page_request_cursor(info, &cursor))
        return err;

    ks_msg* msg = ks_genlmsg_new(ks_genlmsg_default_size(), KS_GFP_KERNEL);
    if (!msg)
        return -KS_ENOMEM;
    void* hdr = ks_genlmsg_put_reply(msg, info, &bw_nl_family, 0, cmd);
    ks_nlattr* records = hdr ? ks_nla_nest_start(msg, BW_NL_ATTR_RECORDS) : nullptr;
    if (!records) {
        ks_nlmsg_free(msg);
        return -KS_EMSGSIZE;
    }

    page_writer page(msg, mode);
    ks_u64 next = cursor;
    if (next < kTreeCursor)
        next = page.slots(next);
    if (next >= kTreeCursor && next < kDeviceCursor)
        next = page.tree(static_cast<ks_u32>(next - kTreeCursor));
    if (next >= kDeviceCursor && next < kEndCursor)
        next = page.devices_from(next - kDeviceCursor);
    ks_nla_nest_end(msg, records);

    // Records went in only while they left the cursor its room.
    if (next < kEndCursor && ks_nla_put(msg, BW_NL_ATTR_CURSOR, 8, &next) < 0) {
        ks_nlmsg_free(msg);
        return -KS_EMSGSIZE;
    }
    ks_genlmsg_end(msg, hdr);
    return ks_genlmsg_reply(msg, info);
}

}  // namespace

int bw_nl_cmd_records(ks_msg*, ks_genl_info* info)
{
    return record_page(info, page_mode::read, BW_NL_CMD_RECORDS);
}

int bw_nl_cmd_take(ks_msg*, ks_genl_info* info)
{
    return record_page(info, page_mode::take, BW_NL_CMD_TAKE);
}

}  // namespace bw
