/* The forward hook and the packet-buffer accessors. */
#include <linux/netfilter.h>
#include <linux/netdevice.h>
#include <linux/netfilter_ipv4.h>
#include <linux/skbuff.h>
#include <linux/if_ether.h>
#include <linux/tcp.h>
#include <linux/udp.h>
#include <linux/slab.h>
#include <linux/bug.h>

#include "compat.h"
#include "glue.h"
#include "glue_clock.h"
#include "module/module.h"

/* What ks_nf_hook_ops.platform points at while the hook is registered. */
struct glue_hook {
	struct nf_hook_ops ops;
	ks_nf_hookfn hook;
	ks_nf_dev_hookfn dev_hook; /* set instead of hook for a hook told the interfaces */
	const u8 *active; /* none: always call the hook */
};

/* What segmenting an aggregate adds to its length: one network and transport
 * header per further segment (kernel_services.h).  The headers are those
 * every segment repeats: the inner ones too when the aggregate is tunnelled.
 * A kind of segmentation other than TCP's and UDP's is not counted (0). */
static unsigned int glue_segment_headers(const struct sk_buff *skb)
{
	const struct skb_shared_info *shinfo = skb_shinfo(skb);
	const unsigned char *l4;
	unsigned int headers, segs;

	if (!skb_transport_header_was_set(skb))
		return 0;
	l4 = skb->encapsulation ? skb_inner_transport_header(skb) : skb_transport_header(skb);
	headers = l4 - skb_network_header(skb);
	if (shinfo->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6)) {
		struct tcphdr copy;
		const struct tcphdr *th = skb_header_pointer(skb, l4 - skb->data, sizeof(copy), &copy);

		if (!th)
			return 0;
		headers += __tcp_hdrlen(th);
	} else if (shinfo->gso_type & SKB_GSO_UDP_L4) {
		headers += sizeof(struct udphdr);
	} else {
		return 0;
	}
	segs = shinfo->gso_segs;
	/* An untrusted source's count is recomputed, as the kernel's queueing
	 * disciplines do. */
	if ((shinfo->gso_type & SKB_GSO_DODGY) && skb->len > headers)
		segs = DIV_ROUND_UP(skb->len - headers, shinfo->gso_size);
	return segs > 1 ? (segs - 1) * headers : 0;
}

/* The Ethernet source of the frame the packet came in; `none` when the
 * kernel recorded no link-layer header of 14 bytes or more (tun and ppp
 * leave one of length 0).  An unset link-layer header's offset is the
 * largest, so that the difference alone tells it where the offsets are
 * 16-bit. */
static __always_inline const u8 *glue_link_source_or(const struct sk_buff *skb, const u8 *none)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(3, 11, 0)
	if (likely((int)skb->network_header - (int)skb->mac_header >= ETH_HLEN))
		return skb->head + skb->mac_header + ETH_ALEN;
#else
	if (likely(skb_mac_header_was_set(skb) && skb_network_header(skb) - skb_mac_header(skb) >= ETH_HLEN))
		return skb_mac_header(skb) + ETH_ALEN;
#endif
	return none;
}

static __always_inline const u8 *glue_link_source(const struct sk_buff *skb)
{
	return glue_link_source_or(skb, NULL);
}

/* The linear part runs from skb->data for skb_headlen bytes.  At the forward
 * hook the network header is where skb->data points; anywhere else the hook
 * is told that nothing is readable. */
static __always_inline unsigned int glue_linear(const struct sk_buff *skb)
{
	return skb_network_offset(skb) == 0 ? skb_headlen(skb) : 0;
}

static __always_inline unsigned int glue_hook_pass(ks_nf_hookfn hook, const struct sk_buff *skb, s64 now,
						   unsigned int segment_headers)
{
	return hook(skb_network_header(skb), glue_linear(skb), skb->len, glue_link_source(skb), now,
		    segment_headers);
}

/* A packet that finds the clock's copy a tick old, or an aggregate: out of
 * line, so that the registers the clock's call needs and the header copy's
 * stack frame are no other packet's. */
static noinline notrace unsigned int glue_hook_slow(ks_nf_hookfn hook, const struct sk_buff *skb)
{
	s64 now = glue_wall_seconds();

	return glue_hook_pass(hook, skb, now, skb_shinfo(skb)->gso_size ? glue_segment_headers(skb) : 0);
}

/* The packet as the module's hook reads it, from the kernel's inline
 * accessors and the clock's copy: one call into the module per packet and
 * none back, a tail call from a function that saves no register.  `hook` is
 * a constant where the module's own IPv4 hook is called, so that the call
 * is direct. */
static __always_inline unsigned int glue_hook_run(const struct glue_hook *g, ks_nf_hookfn hook, bool flagged,
						  const struct sk_buff *skb)
{
	if (flagged && !READ_ONCE(*g->active))
		return NF_ACCEPT;
	if (unlikely(!glue_clock_current() || skb_shinfo(skb)->gso_size))
		return glue_hook_slow(hook, skb);
	return glue_hook_pass(hook, skb, glue_clock_seconds(), 0);
}

/* A hook that is also told the interfaces' indexes (the IPv6 one), any
 * packet: plainly written.  The module's own IPv6 hook at the forward point
 * comes here only for an aggregate or with the clock's copy a tick old. */
static noinline notrace unsigned int glue_dev_hook_run(const struct glue_hook *g, const struct sk_buff *skb,
						       const struct net_device *in, const struct net_device *out)
{
	if (g->active && !READ_ONCE(*g->active))
		return NF_ACCEPT;
	return g->dev_hook(skb_network_header(skb), glue_linear(skb), skb->len, glue_link_source(skb),
			   glue_wall_seconds(), skb_shinfo(skb)->gso_size ? glue_segment_headers(skb) : 0,
			   in ? in->ifindex : 0, out ? out->ifindex : 0);
}

/* The hook record of a call, and the interfaces it was told. */
#ifdef COMPAT_NF_HOOK_OPS_HAS_PRIV
#define GLUE_CALL_HOOK ((const struct glue_hook *)priv)
#else
#define GLUE_CALL_HOOK container_of(ops, struct glue_hook, ops)
#endif
#if LINUX_VERSION_CODE >= KERNEL_VERSION(4, 1, 0)
#define GLUE_CALL_IN state->in
#define GLUE_CALL_OUT state->out
#else
#define GLUE_CALL_IN in
#define GLUE_CALL_OUT out
#endif

static notrace unsigned int glue_hook_call(COMPAT_NF_HOOK_ARGS)
{
	const struct glue_hook *g = GLUE_CALL_HOOK;

	return glue_hook_run(g, g->hook, g->active != NULL, skb);
}

/* The module's IPv4 hook at the forward point, with its flag: called
 * directly.  There the network header is where skb->data points (ip_forward
 * moves nothing before its hook), and the whole IPv4 header is linear
 * (ip_rcv pulled it; ip_forward reads its ttl there). */
static notrace unsigned int glue_forward_call(COMPAT_NF_HOOK_ARGS)
{
	const struct glue_hook *g = GLUE_CALL_HOOK;

	if (!READ_ONCE(*g->active))
		return NF_ACCEPT;
	if (unlikely(!glue_clock_current() || skb_shinfo(skb)->gso_size))
		return glue_hook_slow(zevezodir_forward, skb);
	return zevezodir_forward_single(skb->data, skb->len, glue_link_source_or(skb, zevezodir_no_link_source));
}

static unsigned int glue_dev_hook_call(COMPAT_NF_HOOK_ARGS)
{
	return glue_dev_hook_run(GLUE_CALL_HOOK, skb, GLUE_CALL_IN, GLUE_CALL_OUT);
}

/* The module's IPv6 hook at the forward point, with its flag: the way told
 * here by the interfaces (both are set at the forward point), so that an
 * upload or a download is one direct call of four arguments or fewer, the
 * last step, as for IPv4.  ip6_forward too leaves the network header at
 * skb->data. */
static notrace unsigned int glue_forward6_call(COMPAT_NF_HOOK_ARGS)
{
	const struct glue_hook *g = GLUE_CALL_HOOK;
	int lan;

	if (!READ_ONCE(*g->active))
		return NF_ACCEPT;
	if (unlikely(!glue_clock_current() || skb_shinfo(skb)->gso_size))
		return glue_dev_hook_run(g, skb, GLUE_CALL_IN, GLUE_CALL_OUT);
	lan = READ_ONCE(zevezodir_ipv6_lan);
	if (GLUE_CALL_IN->ifindex == lan)
		return zevezodir_upload6(skb->data, skb_headlen(skb), skb->len, glue_link_source(skb));
	if (GLUE_CALL_OUT->ifindex == lan)
		return zevezodir_download6(skb->data, skb_headlen(skb), skb->len);
	return NF_ACCEPT;
}

/* Registers one hook record: `hook` or `dev_hook` set, the other none. */
static int glue_register(ks_nf_hookfn hook, ks_nf_dev_hookfn dev_hook, int pf, unsigned int hooknum,
			 int priority, const void *active, void **platform)
{
	struct glue_hook *g;
	int err;

	BUILD_BUG_ON(KS_NFPROTO_IPV4 != NFPROTO_IPV4);
	BUILD_BUG_ON(KS_NFPROTO_IPV6 != NFPROTO_IPV6);
	BUILD_BUG_ON(KS_NF_INET_FORWARD != NF_INET_FORWARD);
	BUILD_BUG_ON(KS_NF_DROP != NF_DROP);
	BUILD_BUG_ON(KS_NF_ACCEPT != NF_ACCEPT);
	BUILD_BUG_ON(KS_NF_IP_PRI_LAST != NF_IP_PRI_LAST);

	g = kzalloc(sizeof(*g), GFP_KERNEL);
	if (!g)
		return -ENOMEM;
	g->hook = hook;
	g->dev_hook = dev_hook;
	g->active = active;
	if (dev_hook == zevezodir_forward6 && active && pf == NFPROTO_IPV6 && hooknum == NF_INET_FORWARD)
		g->ops.hook = glue_forward6_call;
	else if (dev_hook)
		g->ops.hook = glue_dev_hook_call;
	else if (hook == zevezodir_forward && active && pf == NFPROTO_IPV4 && hooknum == NF_INET_FORWARD)
		g->ops.hook = glue_forward_call;
	else
		g->ops.hook = glue_hook_call;
	g->ops.pf = pf;
	g->ops.hooknum = hooknum;
	g->ops.priority = priority;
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
	*platform = g;
	return 0;
}

static void glue_unregister(void **platform)
{
	struct glue_hook *g = *platform;

	if (!g)
		return;
	/* Returns once no call of the hook runs any more. */
	compat_nf_unregister_hook(&g->ops);
	*platform = NULL;
	kfree(g);
}

int ks_nf_register_hook(struct ks_nf_hook_ops *ks)
{
	return glue_register(ks->hook, NULL, ks->pf, ks->hooknum, ks->priority, ks->active, &ks->platform);
}

void ks_nf_unregister_hook(struct ks_nf_hook_ops *ks)
{
	glue_unregister(&ks->platform);
}

int ks_nf_register_dev_hook(struct ks_nf_dev_hook_ops *ks)
{
	return glue_register(NULL, ks->hook, ks->pf, ks->hooknum, ks->priority, ks->active, &ks->platform);
}

void ks_nf_unregister_dev_hook(struct ks_nf_dev_hook_ops *ks)
{
	glue_unregister(&ks->platform);
}
