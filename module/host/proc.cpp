// Proc entries at the top of the proc tree, opened, read and written by the
// calling thread's task.  Permission bits decide who may open an entry; a
// task that may override file permissions opens any.  Removal takes the name
// away at once, then waits until no file operation of the entry runs; files
// still open on a removed entry fail with -EIO.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "module/host/faults.h"
#include "module/host/internal.h"
#include "module/host/proc.h"

namespace host {

struct proc_file::state {
    std::shared_ptr<ks_proc_dir_entry> entry;
    access mode;
    ks_inode inode;
    ks_file file;
};

namespace {

std::mutex g_registry_mutex;
std::map<std::string, std::shared_ptr<ks_proc_dir_entry>> g_registry;

std::shared_ptr<ks_proc_dir_entry> lookup(const std::string& name)
{
    std::lock_guard<std::mutex> guard(g_registry_mutex);
    auto it = g_registry.find(name);
    return it == g_registry.end() ? nullptr : it->second;
}

// use_pde / unuse_pde: a file operation in progress on the entry.
bool enter(ks_proc_dir_entry& pde)
{
    std::lock_guard<std::mutex> guard(pde.mutex);
    if (pde.removed)
        return false;
    ++pde.users;
    return true;
}

void leave(ks_proc_dir_entry& pde)
{
    std::lock_guard<std::mutex> guard(pde.mutex);
    if (--pde.users == 0 && pde.removed)
        pde.drained.notify_all();
}

struct operation {
    ks_proc_dir_entry& pde;
    bool entered;
    explicit operation(ks_proc_dir_entry& p) : pde(p), entered(enter(p)) {}
    ~operation()
    {
        if (entered)
            leave(pde);
    }
};

bool permitted(unsigned mode, access want, const credentials& task)
{
    if (task.dac_override)
        return true;
    bool read = want != access::write;
    bool write = want != access::read;
    return (!read || (mode & S_IROTH)) && (!write || (mode & S_IWOTH));
}

}  // namespace

bool proc_exists(const std::string& name) { return lookup(name) != nullptr; }

unsigned proc_mode(const std::string& name)
{
    auto pde = lookup(name);
    return pde ? pde->mode : 0;
}

int proc_open(const std::string& name, access mode, std::unique_ptr<proc_file>* out)
{
    detail::might_sleep("open");
    out->reset();
    auto pde = lookup(name);
    if (!pde)
        return -KS_ENOENT;
    if (!permitted(pde->mode, mode, detail::current_task()))
        return -KS_EACCES;
    auto s = std::make_unique<proc_file::state>();
    s->entry = pde;
    s->mode = mode;
    s->inode.pde = pde.get();
    s->file.inode = &s->inode;
    {
        operation op(*pde);
        if (!op.entered)
            return -KS_ENOENT;
        int rc = pde->ops->open ? pde->ops->open(&s->inode, &s->file) : 0;
        if (rc < 0) {
            detail::single_release(&s->file);
            return rc;
        }
    }
    *out = std::make_unique<proc_file>(std::move(s));
    return 0;
}

proc_file::proc_file(std::unique_ptr<state> s) : s_(std::move(s)) {}

proc_file::~proc_file() { detail::single_release(&s_->file); }

long proc_file::read(char* buf, size_t n)
{
    if (s_->mode == access::write)
        return -EBADF;
    operation op(*s_->entry);
    if (!op.entered)
        return -EIO;
    return detail::seq_read(&s_->file, buf, n);
}

std::string proc_file::read_all(size_t chunk)
{
    std::string all;
    std::string piece(chunk, '\0');
    for (;;) {
        long got = read(piece.data(), chunk);
        if (got <= 0)
            break;
        all.append(piece.data(), static_cast<size_t>(got));
    }
    return all;
}

long proc_file::write(const void* buf, size_t n)
{
    if (s_->mode == access::read)
        return -EBADF;
    detail::might_sleep("write");
    operation op(*s_->entry);
    if (!op.entered)
        return -EIO;
    if (!s_->entry->ops->write)
        return -KS_EINVAL;
    return s_->entry->ops->write(&s_->file, static_cast<const char*>(buf), n, &s_->file.pos);
}

long long proc_file::lseek(long long offset, int whence)
{
    operation op(*s_->entry);
    if (!op.entered)
        return -EIO;
    return detail::seq_lseek(&s_->file, offset, whence);
}

}  // namespace host

extern "C" {

struct ks_proc_dir_entry* ks_proc_create_data(const char* name, unsigned int mode,
                                              struct ks_proc_dir_entry* parent,
                                              const struct ks_proc_ops* ops, void* data)
{
    using namespace host;
    detail::might_sleep("proc_create_data");
    if (parent) {
        std::fprintf(stderr, "WARNING: proc_create_data: the host has no proc directories\n");
        return nullptr;
    }
    if (!name || !*name || std::strchr(name, '/'))
        return nullptr;
    if ((mode & S_IFMT) == 0)
        mode |= S_IFREG;
    if (!S_ISREG(mode))
        return nullptr;
    if ((mode & (S_IRWXU | S_IRWXG | S_IRWXO | S_ISUID | S_ISGID | S_ISVTX)) == 0)
        mode |= S_IRUSR | S_IRGRP | S_IROTH;
    if (detail::fault_take(detail::fault::proc_create))
        return nullptr;
    auto pde = std::make_shared<ks_proc_dir_entry>();
    pde->name = name;
    pde->mode = mode;
    pde->ops = ops;
    pde->data = data;
    std::lock_guard<std::mutex> guard(g_registry_mutex);
    if (!g_registry.emplace(pde->name, pde).second) {
        std::fprintf(stderr, "WARNING: proc_dir_entry '/proc/%s' already registered\n", name);
        return nullptr;
    }
    return pde.get();
}

void ks_remove_proc_entry(const char* name, struct ks_proc_dir_entry* parent)
{
    using namespace host;
    detail::might_sleep("remove_proc_entry");
    std::shared_ptr<ks_proc_dir_entry> pde;
    if (!parent) {
        std::lock_guard<std::mutex> guard(g_registry_mutex);
        auto it = g_registry.find(name);
        if (it != g_registry.end()) {
            pde = it->second;
            g_registry.erase(it);
        }
    }
    if (!pde) {
        std::fprintf(stderr, "WARNING: remove_proc_entry: name '%s' not found\n", name);
        return;
    }
    std::unique_lock<std::mutex> lock(pde->mutex);
    pde->removed = true;
    pde->drained.wait(lock, [&] { return pde->users == 0; });
}

unsigned long ks_copy_from_user(void* to, const void* from, unsigned long n)
{
    using namespace host;
    detail::might_sleep("copy_from_user");
    if (!from || detail::fault_take(detail::fault::user_copy)) {
        std::memset(to, 0, n);  // the kernel zeroes what it could not copy
        return n;
    }
    std::memcpy(to, from, n);
    return 0;
}

}  // extern "C"
