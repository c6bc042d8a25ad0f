/*
 * The tc eBPF peers of tests/vm/cost: what an admin would attach to the LAN
 * interface instead of the module, compiled with clang -target bpf and
 * loaded by tc (clsact, direct action).  One program per section:
 *
 *   empty        accepts every packet: the floor of a tc hook there
 *   percpu       uploads counted by source into a per-CPU hash map
 *   atomic       the same into an ordinary hash map, by atomic additions
 *
 * A client is an IPv4 source in 10.1.0.0/16 (the cost script's LAN); its
 * counter holds packets and IPv4 bytes (the header's total length).  The
 * maps are pinned by name, for bw-cost-bpf-read to sum them.
 */
#include <linux/bpf.h>
#include <linux/if_ether.h>
#include <linux/ip.h>
#include <linux/pkt_cls.h>

#define SEC(name) __attribute__((section(name), used))
#define __uint(name, val) int(*name)[val]
#define __type(name, val) __typeof__(val) *name

static void *(*bpf_map_lookup_elem)(void *map, const void *key) = (void *)BPF_FUNC_map_lookup_elem;
static long (*bpf_map_update_elem)(void *map, const void *key, const void *value,
				   __u64 flags) = (void *)BPF_FUNC_map_update_elem;

struct counter {
	__u64 packets;
	__u64 bytes;
};

enum { kPinByName = 1, kClients = 4096 };

struct {
	__uint(type, BPF_MAP_TYPE_PERCPU_HASH);
	__uint(max_entries, kClients);
	__type(key, __u32);
	__type(value, struct counter);
	__uint(pinning, kPinByName);
} bw_cost_percpu SEC(".maps");

struct {
	__uint(type, BPF_MAP_TYPE_HASH);
	__uint(max_entries, kClients);
	__type(key, __u32);
	__type(value, struct counter);
	__uint(pinning, kPinByName);
} bw_cost_atomic SEC(".maps");

/* The LAN client that sent the frame, in network order; 0 for none. */
static __attribute__((always_inline)) __u32 lan_source(struct __sk_buff *skb, __u32 *ip_len)
{
	void *data = (void *)(long)skb->data;
	void *end = (void *)(long)skb->data_end;
	struct ethhdr *eth = data;
	struct iphdr *ip = data + sizeof(*eth);

	if ((void *)(ip + 1) > end || eth->h_proto != __builtin_bswap16(ETH_P_IP))
		return 0;
	if ((ip->saddr & __builtin_bswap32(0xffff0000)) != __builtin_bswap32(0x0a010000))
		return 0;
	*ip_len = __builtin_bswap16(ip->tot_len);
	return ip->saddr;
}

SEC("tc/empty") int bw_cost_empty(struct __sk_buff *skb)
{
	return TC_ACT_OK;
}

SEC("tc/percpu") int bw_cost_count_percpu(struct __sk_buff *skb)
{
	__u32 len, src = lan_source(skb, &len);
	struct counter *c;

	if (!src)
		return TC_ACT_OK;
	c = bpf_map_lookup_elem(&bw_cost_percpu, &src);
	if (c) {
		c->packets++;
		c->bytes += len;
	} else {
		struct counter first = {1, len};

		bpf_map_update_elem(&bw_cost_percpu, &src, &first, BPF_NOEXIST);
	}
	return TC_ACT_OK;
}

SEC("tc/atomic") int bw_cost_count_atomic(struct __sk_buff *skb)
{
	__u32 len, src = lan_source(skb, &len);
	struct counter *c;

	if (!src)
		return TC_ACT_OK;
	c = bpf_map_lookup_elem(&bw_cost_atomic, &src);
	if (c) {
		__sync_fetch_and_add(&c->packets, 1);
		__sync_fetch_and_add(&c->bytes, len);
	} else {
		struct counter first = {1, len};

		/* Another processor's insertion first: added to instead. */
		if (bpf_map_update_elem(&bw_cost_atomic, &src, &first, BPF_NOEXIST) != 0) {
			c = bpf_map_lookup_elem(&bw_cost_atomic, &src);
			if (c) {
				__sync_fetch_and_add(&c->packets, 1);
				__sync_fetch_and_add(&c->bytes, len);
			}
		}
	}
	return TC_ACT_OK;
}

char _license[] SEC("license") = "GPL";
