// The slab allocator: malloc with a small header that catches frees of
// foreign or already freed pointers, a count of live objects and
// injectable failures.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "module/host/internal.h"
#include "module/kernel_services.h"

namespace host {
namespace {

constexpr uint64_t kLiveMagic = 0x51ab'0b1e'c7a1'1fe0ULL;
constexpr uint64_t kFreedMagic = 0xdead'51ab'f3ee'd000ULL;

// A cache line, so that objects are aligned as the kernel's caches align
// objects of 64 bytes and more.
struct alignas(64) header {
    uint64_t magic;
    uint64_t size;
};

std::atomic<size_t> g_live{0};

// Fault injection: after `skip` successes, `count` failures.
std::mutex g_fail_mutex;
std::atomic<bool> g_fail_armed{false};
unsigned g_fail_skip = 0;
unsigned g_fail_count = 0;

bool should_fail()
{
    if (!g_fail_armed.load(std::memory_order_acquire))
        return false;
    std::lock_guard<std::mutex> guard(g_fail_mutex);
    if (g_fail_count == 0)
        return false;
    if (g_fail_skip > 0) {
        --g_fail_skip;
        return false;
    }
    if (--g_fail_count == 0)
        g_fail_armed.store(false, std::memory_order_release);
    return true;
}

}  // namespace

size_t slab_live() { return g_live.load(); }

void slab_fail(unsigned skip, unsigned count)
{
    std::lock_guard<std::mutex> guard(g_fail_mutex);
    g_fail_skip = skip;
    g_fail_count = count;
    g_fail_armed.store(count > 0, std::memory_order_release);
}

void slab_fail_clear() { slab_fail(0, 0); }

namespace detail {

void* slab_alloc(size_t size, bool atomic)
{
    if (!atomic)
        might_sleep("kmalloc(GFP_KERNEL)");
    if (should_fail())
        return nullptr;
    size_t whole = (sizeof(header) + size + alignof(header) - 1) / alignof(header) * alignof(header);
    auto* h = static_cast<header*>(std::aligned_alloc(alignof(header), whole));
    if (!h)
        return nullptr;
    h->magic = kLiveMagic;
    h->size = size;
    g_live.fetch_add(1, std::memory_order_relaxed);
    return h + 1;
}

void slab_free(const void* p)
{
    if (!p)
        return;
    auto* h = const_cast<header*>(static_cast<const header*>(p) - 1);
    // A freed header is usually overwritten by malloc at once, so a double
    // free is mostly caught as a foreign pointer.
    if (h->magic == kFreedMagic)
        bug("kfree: double free");
    if (h->magic != kLiveMagic)
        bug("kfree: pointer not from kmalloc, or freed already");
    h->magic = kFreedMagic;
    g_live.fetch_sub(1, std::memory_order_relaxed);
    std::free(h);
}

}  // namespace detail
}  // namespace host

extern "C" {

void* ks_kmalloc(ks_size_t size, enum ks_gfp gfp)
{
    return host::detail::slab_alloc(size, gfp == KS_GFP_ATOMIC);
}

void ks_kfree(const void* ptr) { host::detail::slab_free(ptr); }

void* ks_kvmalloc(ks_size_t size) { return host::detail::slab_alloc(size, false); }

void ks_kvfree(const void* ptr) { host::detail::slab_free(ptr); }

}  // extern "C"
