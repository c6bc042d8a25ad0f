/*
 * Shared by the glue files: the kernel's view of the module's types.
 * The module's opaque handles (struct ks_msg, ks_file, ...) are
 * the kernel's own objects, cast at the boundary.
 */
#ifndef BANDWIDTH_LINUX_GLUE_H
#define BANDWIDTH_LINUX_GLUE_H

#include <linux/gfp.h>
#include <net/netlink.h>

#include "module/kernel_services.h"

static inline gfp_t glue_gfp(enum ks_gfp gfp)
{
	return gfp == KS_GFP_ATOMIC ? GFP_ATOMIC : GFP_KERNEL;
}

/* Fills out[0..maxtype] with the kernel's form of the module's policy
 * (entry 0 stays zeroed: the kernel skips type 0 anyway). */
void glue_nla_policy_convert(struct nla_policy *out, const struct ks_nla_policy *in, int maxtype);

#endif
