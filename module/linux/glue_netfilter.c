/* The forward hook and the packet-buffer accessors. */
#include <linux/netfilter.h>
#include <linux/netfilter_ipv4.h>
#include <linux/skbuff.h>
#include <linux/slab.h>
#include <linux/bug.h>

#include "compat.h"
#include "glue.h"

/* What ks_nf_hook_ops.platform points at while the hook is registered. */
struct glue_hook {
	struct nf_hook_ops ops;
	ks_nf_hookfn hook;
};

#ifdef COMPAT_NF_HOOK_OPS_HAS_PRIV
static unsigned int glue_hook_call(COMPAT_NF_HOOK_ARGS)
{
	const struct glue_hook *g = priv;

	return g->hook((struct ks_skb *)skb);
}
#else
static unsigned int glue_hook_call(COMPAT_NF_HOOK_ARGS)
{
	const struct glue_hook *g = container_of(ops, struct glue_hook, ops);

	return g->hook((struct ks_skb *)skb);
}
#endif

int ks_nf_register_hook(struct ks_nf_hook_ops *ks)
{
	struct glue_hook *g;
	int err;

	BUILD_BUG_ON(KS_NFPROTO_IPV4 != NFPROTO_IPV4);
	BUILD_BUG_ON(KS_NF_INET_FORWARD != NF_INET_FORWARD);
	BUILD_BUG_ON(KS_NF_DROP != NF_DROP);
	BUILD_BUG_ON(KS_NF_ACCEPT != NF_ACCEPT);
	BUILD_BUG_ON(KS_NF_IP_PRI_LAST != NF_IP_PRI_LAST);

	g = kzalloc(sizeof(*g), GFP_KERNEL);
	if (!g)
		return -ENOMEM;
	g->hook = ks->hook;
	g->ops.hook = glue_hook_call;
	g->ops.pf = ks->pf;
	g->ops.hooknum = ks->hooknum;
	g->ops.priority = ks->priority;
#ifdef COMPAT_NF_HOOK_OPS_HAS_PRIV
	g->ops.priv = g;
#endif
#ifdef COMPAT_NF_HOOK_OPS_HAS_OWNER
	g->ops.owner = THIS_MODULE;
#endif
	err = compat_nf_register_hook(&g->ops);
	if (err) {
		kfree(g);
		return err;
	}
	ks->platform = g;
	return 0;
}

void ks_nf_unregister_hook(struct ks_nf_hook_ops *ks)
{
	struct glue_hook *g = ks->platform;

	if (!g)
		return;
	/* Returns once no call of the hook runs any more. */
	compat_nf_unregister_hook(&g->ops);
	ks->platform = NULL;
	kfree(g);
}

unsigned int ks_skb_len(const struct ks_skb *ks)
{
	return ((const struct sk_buff *)ks)->len;
}

const ks_u8 *ks_skb_network_header(const struct ks_skb *ks, unsigned int *linear)
{
	const struct sk_buff *skb = (const struct sk_buff *)ks;
	int offset = skb_network_offset(skb);
	unsigned int headlen = skb_headlen(skb);

	/* The linear part runs from skb->data for skb_headlen bytes; the
	 * network header sits offset bytes into it (0 at the forward hook). */
	*linear = offset >= 0 && (unsigned int)offset > headlen ? 0 : headlen - offset;
	return skb_network_header(skb);
}

const ks_u8 *ks_skb_mac_header(const struct ks_skb *ks, unsigned int *len)
{
	const struct sk_buff *skb = (const struct sk_buff *)ks;

	if (!skb_mac_header_was_set(skb)) {
		*len = 0;
		return NULL;
	}
	/* tun and ppp leave a zero-length link-layer header here. */
	*len = skb_network_header(skb) - skb_mac_header(skb);
	return skb_mac_header(skb);
}
