// The proc file "bandwidth": the per-client report on read, reset requests
// on write.
#pragma once

#include "core/client_store.h"
#include "module/kernel_services.h"

namespace bw {

extern const ks_proc_ops proc_zevezodir_operations;

int proc_zevezodir_open(ks_inode* inode, ks_file* file);
int zevezodir_proc_read(ks_seq_file* m, void* v);
ks_ssize_t proc_zevezodir_write(ks_file* file, const char* ubuf, ks_size_t count, long long* pos);

// Zeroes the record's counters; a marked client is released with an event.
// Caller holds zevezodir_seqlock for writing.
void reset_client(client_record* r);

}  // namespace bw
