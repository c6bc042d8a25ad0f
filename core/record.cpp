#include "core/record.h"

#if BW_RECORD_SPLIT

namespace bw {

// The rare writes of the packet path: it takes the tree's lock, where the
// record's words have one writer at a time.

void record_fold(record_wide* w, direction d)
{
    tree_write_guard lock;
    if (delta_of(w, d).load() < kFoldAt)
        return;  // folded by a processor that came first
    seq_write_begin(w);
    split64& base = base_of(w, d);
    base.set_raw(base.raw() + delta_of(w, d).exchange(0));
    trips_update(w);
    seq_write_end(w);
#ifdef BW_FOLD_AT
    record_folds.fetch_add(1);
#endif
}

void record_set_mac_locked(record_wide* w, ks_u64 mac_word)
{
    tree_write_guard lock;
    seq_write_begin(w);
    w->mac.set_raw(mac_word);
    seq_write_end(w);
}

void record_set_last_seen_locked(record_wide* w, ks_s64 t)
{
    tree_write_guard lock;
    record_set_last_seen(w, t);
}

}  // namespace bw

#endif
