// The proc file system's objects, shared by the entry registry and the
// sequential-file code.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "module/host/host.h"
#include "module/kernel_services.h"

struct ks_proc_dir_entry {
    std::string name;
    unsigned mode = 0;
    const ks_proc_ops* ops = nullptr;
    void* data = nullptr;

    // Running file operations; removal waits for them to drain.
    std::mutex mutex;
    std::condition_variable drained;
    unsigned users = 0;
    bool removed = false;
};

struct ks_inode {
    ks_proc_dir_entry* pde;
};

struct ks_seq_file {
    int (*show)(ks_seq_file* m, void* v) = nullptr;
    void* private_data = nullptr;
    char* buf = nullptr;
    size_t size = 0;
    size_t count = 0;  // count == size marks an overflow
    size_t from = 0;   // next byte of buf to hand out
    bool filled = false;
    std::mutex lock;  // seq_read and seq_lseek of one file are serialised
};

struct ks_file {
    ks_inode* inode = nullptr;
    ks_seq_file* seq = nullptr;  // set by single_open
    long long pos = 0;
};

namespace host::detail {

// seq_read, seq_lseek and single_release, as the entry's file operations.
long seq_read(ks_file* file, char* buf, size_t n);
long long seq_lseek(ks_file* file, long long offset, int whence);
void single_release(ks_file* file);

}  // namespace host::detail
