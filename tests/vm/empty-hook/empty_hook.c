// SPDX-License-Identifier: GPL-2.0
/* An IPv4 and an IPv6 forward hook that accept every packet and do nothing
 * else, registered as bandwidth.ko registers its own: the floor of any hook
 * at that point, which tests/vm/cost measures beside the module. */
#include <linux/module.h>
#include <linux/netfilter.h>
#include <linux/netfilter_ipv4.h>
#include <net/net_namespace.h>

static unsigned int empty_hook(void *priv, struct sk_buff *skb, const struct nf_hook_state *state)
{
	return NF_ACCEPT;
}

static struct nf_hook_ops empty_ops[] = {
	{
		.hook = empty_hook,
		.pf = NFPROTO_IPV4,
		.hooknum = NF_INET_FORWARD,
		.priority = NF_IP_PRI_LAST,
	},
	{
		.hook = empty_hook,
		.pf = NFPROTO_IPV6,
		.hooknum = NF_INET_FORWARD,
		.priority = NF_IP_PRI_LAST,
	},
};

static int __init empty_init(void)
{
	return nf_register_net_hooks(&init_net, empty_ops, ARRAY_SIZE(empty_ops));
}

static void __exit empty_exit(void)
{
	nf_unregister_net_hooks(&init_net, empty_ops, ARRAY_SIZE(empty_ops));
}

module_init(empty_init);
module_exit(empty_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Empty IPv4 and IPv6 forward hooks, the floor of the cost measurement");
