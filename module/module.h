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
/* The same for a packet that is no aggregate (segment_headers 0), one
 * argument fewer: on 32-bit MIPS one word fewer on the stack. */
unsigned int zevezodir_forward_single(const ks_u8 *network, unsigned int linear, unsigned int len,
				      const ks_u8 *link_source, ks_s64 now);

#ifdef __cplusplus
}
#endif

#endif
