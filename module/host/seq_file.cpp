// Single-record sequential files: show writes the whole file into a buffer
// that starts small and doubles whenever show overflows it (show runs again
// from the start), and reads hand the result out in whatever chunks they ask.
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "module/host/internal.h"
#include "module/host/proc.h"

namespace host::detail {
namespace {

constexpr size_t kFirstBufferSize = 64;
constexpr size_t kMaxBufferSize = size_t{1} << 26;
void* const kSeqStartToken = reinterpret_cast<void*>(1);

void drop_buffer(ks_seq_file* m)
{
    std::free(m->buf);
    m->buf = nullptr;
    m->size = m->count = m->from = 0;
    m->filled = false;
}

// Runs show until its output fits; then skips to the file position.
long fill(ks_seq_file* m, long long pos)
{
    for (size_t size = kFirstBufferSize;; size *= 2) {
        if (size > kMaxBufferSize)
            return -KS_ENOMEM;
        drop_buffer(m);
        m->buf = static_cast<char*>(std::malloc(size));
        if (!m->buf)
            return -KS_ENOMEM;
        m->size = size;
        int rc = m->show(m, kSeqStartToken);
        if (rc < 0) {
            drop_buffer(m);
            return rc;
        }
        if (rc > 0)
            m->count = 0;  // SEQ_SKIP: the record is left out
        if (m->count < m->size)
            break;
    }
    m->filled = true;
    m->from = std::min(static_cast<size_t>(pos), m->count);
    return 0;
}

}  // namespace

long seq_read(ks_file* file, char* buf, size_t n)
{
    might_sleep("seq_read");
    ks_seq_file* m = file->seq;
    if (!m)
        bug("seq_read on a file that single_open did not set up");
    std::lock_guard<std::mutex> guard(m->lock);
    if (!m->filled) {
        long rc = fill(m, file->pos);
        if (rc < 0)
            return rc;
    }
    size_t copied = std::min(n, m->count - m->from);
    std::memcpy(buf, m->buf + m->from, copied);
    m->from += copied;
    file->pos += static_cast<long long>(copied);
    return static_cast<long>(copied);
}

long long seq_lseek(ks_file* file, long long offset, int whence)
{
    ks_seq_file* m = file->seq;
    if (!m)
        bug("seq_lseek on a file that single_open did not set up");
    std::lock_guard<std::mutex> guard(m->lock);
    long long target;
    switch (whence) {
    case SEEK_SET:
        target = offset;
        break;
    case SEEK_CUR:
        target = file->pos + offset;
        break;
    default:
        return -KS_EINVAL;
    }
    if (target < 0)
        return -KS_EINVAL;
    if (target != file->pos) {
        // The next read produces the file again and starts at the target.
        drop_buffer(m);
        file->pos = target;
    }
    return target;
}

void single_release(ks_file* file)
{
    if (!file->seq)
        return;
    drop_buffer(file->seq);
    delete file->seq;
    file->seq = nullptr;
}

}  // namespace host::detail

extern "C" {

int ks_single_open(struct ks_file* file, int (*show)(struct ks_seq_file* m, void* v), void* data)
{
    if (file->seq)
        host::detail::bug("single_open on a file that is open already");
    auto* m = new ks_seq_file;
    m->show = show;
    m->private_data = data;
    file->seq = m;
    return 0;
}

void ks_seq_printf(struct ks_seq_file* m, const char* fmt, ...)
{
    if (m->count < m->size) {
        va_list args;
        va_start(args, fmt);
        int len = std::vsnprintf(m->buf + m->count, m->size - m->count, fmt, args);
        va_end(args);
        if (len >= 0 && m->count + static_cast<size_t>(len) < m->size) {
            m->count += static_cast<size_t>(len);
            return;
        }
    }
    m->count = m->size;  // overflow: show is run again with a bigger buffer
}

}  // extern "C"
