/* The module's load and unload routines, called by each platform's
 * module_init and module_exit (module/linux) or by its insmod and rmmod
 * (module/host). */
#ifndef BANDWIDTH_MODULE_MODULE_H
#define BANDWIDTH_MODULE_MODULE_H

#include "module/kernel_services.h"

#ifdef __cplusplus
extern "C" {
#endif

int zevezodir_init(void);
void zevezodir_exit(void);

/* The IPv4 forward hook, the hook of the record that load registers for
 * IPv4 (a ks_nf_hookfn), by name: a platform may call it directly rather
 * than through the record, which on the kernel saves the indirect call and
 * its retpoline. */
unsigned int zevezodir_forward(const ks_u8 *network, unsigned int linear, unsigned int len,
			       const ks_u8 *link_source, ks_s64 now, unsigned int segment_headers);
/* The same for a packet that is no aggregate (segment_headers 0), counted
 * at zevezodir_seconds, whose whole IPv4 header is in its linear part (the
 * kernel's IPv4 forwarding reads it there before its hook): three
 * arguments, all in registers on 32-bit MIPS too, so that the platform's
 * call can be its last step, a jump.  Its link_source is never none:
 * zevezodir_no_link_source where the packet has no Ethernet header, so
 * that the hook tests no pointer. */
unsigned int zevezodir_forward_single(const ks_u8 *network, unsigned int len, const ks_u8 *link_source);
/* Six zero bytes: a source that is no address, which never replaces the
 * one a record has. */
extern const ks_u8 zevezodir_no_link_source[6];

/* The IPv6 forward hook, the hook of the record that load registers for
 * IPv6 (a ks_nf_dev_hookfn), by name. */
unsigned int zevezodir_forward6(const ks_u8 *network, unsigned int linear, unsigned int len,
				const ks_u8 *link_source, ks_s64 now, unsigned int segment_headers, int in_ifindex,
				int out_ifindex);
/* The same for a packet that is no aggregate, counted at zevezodir_seconds,
 * once the platform has told the way by the interfaces: an upload came in
 * on the interface zevezodir_ipv6_lan names, a download goes out on it.
 * At most four arguments, all in registers on 32-bit MIPS too. */
unsigned int zevezodir_upload6(const ks_u8 *network, unsigned int linear, unsigned int len,
			       const ks_u8 *link_source);
unsigned int zevezodir_download6(const ks_u8 *network, unsigned int linear, unsigned int len);
/* The IPv6 LAN's interface index, 0 while IPv6 is not counted; read with a
 * single load.  Defined by the module, whose C++ knows it as an atomic word
 * of its own name (core/device_store.h). */
#ifndef __cplusplus
extern ks_u32 zevezodir_ipv6_lan;
#endif
/* The wall clock's whole seconds (ks_wall_seconds), which a platform that
 * calls zevezodir_forward_single keeps current.  Where words are 32-bit, in
 * two halves, so that no 64-bit atomic is needed: the halves of two
 * adjacent seconds share their high word.  Defined by the module. */
struct zevezodir_clock {
#if __SIZEOF_POINTER__ >= 8
	ks_s64 seconds;
#else
	ks_u32 low;
	ks_u32 high;
#endif
};
extern struct zevezodir_clock zevezodir_seconds;

/* Sets zevezodir_seconds and what the module derives from it: the
 * platform's only write of the copy. */
void zevezodir_clock_set(ks_s64 seconds);

static inline ks_s64 zevezodir_seconds_read(void)
{
#if __SIZEOF_POINTER__ >= 8
	return __atomic_load_n(&zevezodir_seconds.seconds, __ATOMIC_RELAXED);
#else
	ks_u64 low = __atomic_load_n(&zevezodir_seconds.low, __ATOMIC_RELAXED);
	ks_u64 high = __atomic_load_n(&zevezodir_seconds.high, __ATOMIC_RELAXED);
	return (ks_s64)(high << 32 | low);
#endif
}

static inline void zevezodir_seconds_write(ks_s64 seconds)
{
#if __SIZEOF_POINTER__ >= 8
	__atomic_store_n(&zevezodir_seconds.seconds, seconds, __ATOMIC_RELAXED);
#else
	__atomic_store_n(&zevezodir_seconds.low, (ks_u32)seconds, __ATOMIC_RELAXED);
	__atomic_store_n(&zevezodir_seconds.high, (ks_u32)((ks_u64)seconds >> 32), __ATOMIC_RELAXED);
#endif
}

#ifdef __cplusplus
}
#endif

#endif
