// Quota rules: which clients a rule covers and the quotas they receive.
//
// `bw_list` is circular with a fixed head; a new rule goes right after the
// head, so walks meet the newest rule first.  Walks only go forward, so a
// rule links to its successor alone.  Readers (record
// creation on the packet path, reset requests) walk it forward inside an RCU
// read side with no lock.  Commands, one at a time, add rules and take the
// whole list away; the rules taken are freed only after a grace period.
#pragma once

#include "uapi/bandwidth.h"
#include "core/atomic.h"
#include "module/kernel_services.h"

namespace bw {

struct bw_rule {
    rcu_pointer<bw_rule> next;
    ks_u32 ip_start;  // addr_word
    ks_u32 ip_end;    // addr_word; a subnet rule's netmask
    ks_u64 down_limit;
    ks_u64 up_limit;
    ks_u8* mac;  // 6 bytes owned by the rule, or none
    ks_s8 match_type;
};

// The rule that covers the client, or none: link-layer rules first, then
// address rules, then ranges, then subnets; the newest of a kind wins.  Caller is inside
// an RCU read side and uses the rule only there.
const bw_rule* bw_list_find(ks_u32 addr_word, const ks_u8* mac);

// How many rules the list holds.  Commands only.
unsigned bw_list_count();

// Links a filled rule right after the head.  Commands only.
void bw_list_add(bw_rule* rule);

// Unlinks every rule and returns them as a chain that ends at the head, for
// bw_list_free once no reader can see them any more.  Commands only.
bw_rule* bw_list_take_all();
void bw_list_free(bw_rule* chain);

// Frees every rule together with its link-layer buffer; process context.
void bw_list_distroy();

}  // namespace bw
