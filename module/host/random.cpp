// The kernel's random numbers, from the host's entropy source.
#include <random>

#include "module/kernel_services.h"

extern "C" ks_u64 ks_get_random_u64(void)
{
    static std::random_device source;
    return static_cast<ks_u64>(source()) << 32 | source();
}
