/*
 * The kernel interfaces that changed between 3.13 and today's long-term
 * kernels, each behind one name, so that the glue is written once.
 * Every guard names the release that made the change.
 */
#ifndef BANDWIDTH_LINUX_COMPAT_H
#define BANDWIDTH_LINUX_COMPAT_H

#include <linux/version.h>
#include <linux/proc_fs.h>
#include <linux/fs.h>
#include <linux/time.h>
#if LINUX_VERSION_CODE >= KERNEL_VERSION(3, 17, 0)
#include <linux/timekeeping.h>
#endif
#include <linux/netfilter.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/genetlink.h>
#include <linux/random.h>

/* 4.11: get_random_u64; before it, get_random_bytes. */
static inline u64 compat_get_random_u64(void)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(4, 11, 0)
	return get_random_u64();
#else
	u64 v;

	get_random_bytes(&v, sizeof(v));
	return v;
#endif
}

/* 3.19: READ_ONCE and WRITE_ONCE replaced ACCESS_ONCE. */
#ifndef READ_ONCE
#define READ_ONCE(x) ACCESS_ONCE(x)
#define WRITE_ONCE(x, val) (ACCESS_ONCE(x) = (val))
#endif

/* ---- netfilter ---------------------------------------------------------- */

/* 4.4: hooks get the registration's priv pointer instead of the ops. */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(4, 4, 0)
#define COMPAT_NF_HOOK_ARGS void *priv, struct sk_buff *skb, const struct nf_hook_state *state
#define COMPAT_NF_HOOK_OPS_HAS_PRIV 1
/* 4.1: the devices and okfn moved into struct nf_hook_state. */
#elif LINUX_VERSION_CODE >= KERNEL_VERSION(4, 1, 0)
#define COMPAT_NF_HOOK_ARGS \
	const struct nf_hook_ops *ops, struct sk_buff *skb, const struct nf_hook_state *state
#else
#define COMPAT_NF_HOOK_ARGS                                                                     \
	const struct nf_hook_ops *ops, struct sk_buff *skb, const struct net_device *in,        \
		const struct net_device *out, int (*okfn)(struct sk_buff *)
#endif

/* 4.4: nf_hook_ops lost its owner field. */
#if LINUX_VERSION_CODE < KERNEL_VERSION(4, 4, 0)
#define COMPAT_NF_HOOK_OPS_HAS_OWNER 1
#endif

/* 4.13: hooks are registered per network namespace; the module watches
 * the initial one, where the router's forwarding happens. */
static inline int compat_nf_register_hook(struct nf_hook_ops *ops)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(4, 13, 0)
	return nf_register_net_hook(&init_net, ops);
#else
	return nf_register_hook(ops);
#endif
}

/* From 4.14 unregistration frees the hook entries with RCU and returns
 * while hook calls may still run; synchronize_net() waits for them (on
 * older kernels it is a second, harmless wait). */
static inline void compat_nf_unregister_hook(struct nf_hook_ops *ops)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(4, 13, 0)
	nf_unregister_net_hook(&init_net, ops);
#else
	nf_unregister_hook(ops);
#endif
	synchronize_net();
}

/* ---- netlink attributes -------------------------------------------------- */

/* 5.2: nla_nest_start sets NLA_F_NESTED; the module's nests are plain type
 * numbers, which nla_nest_start_noflag keeps. */
static inline struct nlattr *compat_nla_nest_start_noflag(struct sk_buff *skb, int type)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 2, 0)
	return nla_nest_start_noflag(skb, type);
#else
	return nla_nest_start(skb, type);
#endif
}

/* 5.2: nla_parse became strict; the _deprecated form keeps the lax rules
 * (unknown and zero types skipped, over-long fixed types accepted).
 * 4.12 added the extended-ack argument. */
static inline int compat_nla_parse_lax(struct nlattr **tb, int maxtype, const struct nlattr *head,
				       int len, const struct nla_policy *policy)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 2, 0)
	return nla_parse_deprecated(tb, maxtype, head, len, policy, NULL);
#elif LINUX_VERSION_CODE >= KERNEL_VERSION(4, 12, 0)
	return nla_parse(tb, maxtype, head, len, policy, NULL);
#else
	return nla_parse(tb, maxtype, head, len, policy);
#endif
}

/* ---- generic netlink ------------------------------------------------------ */

/* 4.10: ops and groups live in the family, registered with
 * genl_register_family and an id the kernel always assigns. */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(4, 10, 0)
static inline int compat_genl_register_family(struct genl_family *family, const struct genl_ops *ops,
					      unsigned int n_ops,
					      const struct genl_multicast_group *groups,
					      unsigned int n_groups)
{
	family->ops = ops;
	family->n_ops = n_ops;
	family->mcgrps = groups;
	family->n_mcgrps = n_groups;
	family->module = THIS_MODULE;
	return genl_register_family(family);
}
#else
/* 3.13 to 4.9: the inline behind genl_register_family_with_ops_groups,
 * which takes the table sizes instead of arrays. */
static inline int compat_genl_register_family(struct genl_family *family, const struct genl_ops *ops,
					      unsigned int n_ops,
					      const struct genl_multicast_group *groups,
					      unsigned int n_groups)
{
	family->id = GENL_ID_GENERATE;
	return _genl_register_family_with_ops_grps(family, ops, n_ops, groups, n_groups);
}
#endif

/* 5.2: the policy moved from each op to the family.
 * 5.10: an op may carry its own policy again, with its own maxattr. */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 10, 0)
#define COMPAT_GENL_POLICY_PER_OP 1
#elif LINUX_VERSION_CODE >= KERNEL_VERSION(5, 2, 0)
#define COMPAT_GENL_POLICY_PER_FAMILY 1
#else
#define COMPAT_GENL_POLICY_PER_OP 1
#define COMPAT_GENL_OP_NO_MAXATTR 1
#endif

/* 5.2: validation is strict unless an op opts out.
 * 6.1: opting out is allowed only for commands below resv_start_op. */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 2, 0)
#define COMPAT_GENL_LAX_VALIDATE (GENL_DONT_VALIDATE_STRICT | GENL_DONT_VALIDATE_DUMP)
#endif
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 1, 0)
#define COMPAT_GENL_HAS_RESV_START_OP 1
#endif

/* 4.0: genlmsg_end returns void (it returned the message length before). */
static inline void compat_genlmsg_end(struct sk_buff *skb, void *hdr)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(4, 0, 0)
	genlmsg_end(skb, hdr);
#else
	(void)genlmsg_end(skb, hdr);
#endif
}

/* ---- proc files ------------------------------------------------------------ */

/* 5.6: proc entries take struct proc_ops instead of file_operations. */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 6, 0)
typedef struct proc_ops compat_proc_ops;
#define COMPAT_PROC_OPS_INIT(ops, open_fn, write_fn, release_fn)                                \
	do {                                                                                    \
		(ops)->proc_open = (open_fn);                                                   \
		(ops)->proc_read = seq_read;                                                    \
		(ops)->proc_write = (write_fn);                                                 \
		(ops)->proc_lseek = seq_lseek;                                                  \
		(ops)->proc_release = (release_fn);                                             \
	} while (0)
#else
typedef struct file_operations compat_proc_ops;
#define COMPAT_PROC_OPS_INIT(ops, open_fn, write_fn, release_fn)                                \
	do {                                                                                    \
		(ops)->owner = THIS_MODULE;                                                     \
		(ops)->open = (open_fn);                                                        \
		(ops)->read = seq_read;                                                         \
		(ops)->write = (write_fn);                                                      \
		(ops)->llseek = seq_lseek;                                                      \
		(ops)->release = (release_fn);                                                  \
	} while (0)
#endif

/* 5.17: PDE_DATA was renamed pde_data. */
#if LINUX_VERSION_CODE < KERNEL_VERSION(5, 17, 0)
#define pde_data(inode) PDE_DATA(inode)
#endif

/* ---- clock ------------------------------------------------------------------- */

/* 5.0: do_gettimeofday was removed; ktime_get_real_seconds is y2038-safe. */
static inline s64 compat_wall_seconds(void)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 0, 0)
	return (s64)ktime_get_real_seconds();
#else
	struct timeval tv;

	do_gettimeofday(&tv);
	return (s64)tv.tv_sec;
#endif
}

#endif
