/*
 * The traffic of tests/vm/cost: UDP packets of 64 bytes (IP length), IPv4
 * or IPv6, sent as raw Ethernet frames on one interface, round robin over a
 * range of client addresses, as fast as the sender can write them.
 *
 *   bw-cost-send IFACE DST_MAC PEER_IP up|down FIRST COUNT STEP PACKETS
 *
 * Clients are FIRST, FIRST+STEP, ... (COUNT of them; over IPv6 the step
 * goes to the address's last 32 bits).  "up" sends from each client (its
 * own source MAC: 02:00 and the client's last 32 bits, so that an IPv6
 * address ending in an IPv4 client's address is that client's device) to
 * PEER_IP; "down" sends from PEER_IP to each client.  PEER_IP and FIRST are
 * of one family.  Frames go to DST_MAC, the router's interface.  Prints
 * "sent PACKETS ns ELAPSED" with the monotonic time the sending took; exit
 * 0, 1 on a failure, 2 on bad arguments.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kIpLen = 64, kFrameLen = 14 + kIpLen, kMaxClients = 65536 };

static void usage(const char *why)
{
	fprintf(stderr, "bw-cost-send: %s\n"
			"usage: bw-cost-send IFACE DST_MAC PEER_IP up|down FIRST COUNT STEP PACKETS\n",
		why);
	exit(2);
}

static unsigned long number(const char *s, const char *what, unsigned long max)
{
	char *end;
	unsigned long v;

	errno = 0;
	v = strtoul(s, &end, 10);
	if (errno || *end || end == s || v > max) {
		fprintf(stderr, "bw-cost-send: %s: not a number up to %lu: %s\n", what, max, s);
		exit(2);
	}
	return v;
}

/* The one's-complement sum of `len` bytes (even) on top of `sum`, folded
 * to 16 bits. */
static uint32_t sum16(const uint8_t *h, size_t len, uint32_t sum)
{
	for (size_t i = 0; i + 1 < len; i += 2)
		sum += (uint32_t)(h[i] << 8 | h[i + 1]);
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return sum;
}

static uint16_t checksum(const uint8_t *h, size_t len)
{
	return (uint16_t)~sum16(h, len, 0);
}

/* One frame: Ethernet, IPv6 (hop limit 64, UDP), UDP from port 4000 to 9
 * with its checksum (not optional over IPv6), zero payload.  The client's
 * source MAC is 02:00 and the last four bytes of its address. */
static void build6(uint8_t *f, const uint8_t dst_mac[6], const uint8_t src[16], const uint8_t dst[16],
		   const uint8_t client[16])
{
	uint8_t *ip = f + 14;
	uint8_t *udp = ip + 40;
	uint8_t pseudo[4] = {0, (kIpLen - 40) >> 8, (kIpLen - 40) & 0xff, 17};
	uint32_t sum;

	memset(f, 0, kFrameLen);
	memcpy(f, dst_mac, 6);
	f[6] = 0x02;
	f[7] = 0x00;
	memcpy(f + 8, client + 12, 4);
	f[12] = 0x86;
	f[13] = 0xdd;
	ip[0] = 0x60;
	ip[4] = (kIpLen - 40) >> 8;
	ip[5] = (kIpLen - 40) & 0xff;
	ip[6] = 17;
	ip[7] = 64;
	memcpy(ip + 8, src, 16);
	memcpy(ip + 24, dst, 16);
	udp[0] = 4000 >> 8;
	udp[1] = 4000 & 0xff;
	udp[3] = 9;
	udp[4] = (kIpLen - 40) >> 8;
	udp[5] = (kIpLen - 40) & 0xff;
	sum = sum16(ip + 8, 32, 0);
	sum = sum16(pseudo, 4, sum);
	sum = sum16(udp, kIpLen - 40, sum);
	sum = (uint16_t)~sum;
	if (sum == 0)
		sum = 0xffff;
	udp[6] = sum >> 8;
	udp[7] = sum & 0xff;
}

/* One frame: Ethernet, IPv4 (TTL 64, UDP), UDP from port 4000 to 9 with no
 * checksum, zero payload. */
static void build(uint8_t *f, const uint8_t dst_mac[6], uint32_t src, uint32_t dst, uint32_t client)
{
	uint8_t *ip = f + 14;
	uint8_t *udp = ip + 20;
	uint16_t sum;

	memset(f, 0, kFrameLen);
	memcpy(f, dst_mac, 6);
	f[6] = 0x02;
	f[7] = 0x00;
	memcpy(f + 8, &(uint32_t){htonl(client)}, 4);
	f[12] = 0x08;
	f[13] = 0x00;
	ip[0] = 0x45;
	ip[2] = kIpLen >> 8;
	ip[3] = kIpLen & 0xff;
	ip[8] = 64;
	ip[9] = 17;
	memcpy(ip + 12, &(uint32_t){htonl(src)}, 4);
	memcpy(ip + 16, &(uint32_t){htonl(dst)}, 4);
	sum = checksum(ip, 20);
	ip[10] = sum >> 8;
	ip[11] = sum & 0xff;
	udp[0] = 4000 >> 8;
	udp[1] = 4000 & 0xff;
	udp[3] = 9;
	udp[4] = (kIpLen - 20) >> 8;
	udp[5] = (kIpLen - 20) & 0xff;
}

int main(int argc, char **argv)
{
	uint8_t dst_mac[6];
	struct in_addr peer, first;
	struct in6_addr peer6, first6;
	struct sockaddr_ll to = {0};
	struct timespec t0, t1;
	unsigned long count, step, packets, sent;
	uint8_t *frames;
	int up, fd, v6;

	if (argc != 9)
		usage("eight arguments expected");
	if (sscanf(argv[2], "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &dst_mac[0], &dst_mac[1], &dst_mac[2],
		   &dst_mac[3], &dst_mac[4], &dst_mac[5]) != 6)
		usage("DST_MAC is not a MAC address");
	v6 = inet_pton(AF_INET6, argv[3], &peer6) == 1;
	if (!v6 && inet_pton(AF_INET, argv[3], &peer) != 1)
		usage("PEER_IP is not an IPv4 or IPv6 address");
	if (strcmp(argv[4], "up") && strcmp(argv[4], "down"))
		usage("direction must be up or down");
	up = !strcmp(argv[4], "up");
	if (v6 ? inet_pton(AF_INET6, argv[5], &first6) != 1 : inet_pton(AF_INET, argv[5], &first) != 1)
		usage(v6 ? "FIRST is not an IPv6 address" : "FIRST is not an IPv4 address");
	count = number(argv[6], "COUNT", kMaxClients);
	step = number(argv[7], "STEP", kMaxClients);
	packets = number(argv[8], "PACKETS", 1000000000UL);
	if (count == 0 || step == 0)
		usage("COUNT and STEP must be at least 1");

	frames = malloc(count * kFrameLen);
	if (!frames) {
		perror("bw-cost-send: malloc");
		return 1;
	}
	for (unsigned long i = 0; i < count; i++) {
		if (v6) {
			struct in6_addr client = first6;
			uint32_t low;

			memcpy(&low, client.s6_addr + 12, 4);
			low = htonl(ntohl(low) + (uint32_t)(i * step));
			memcpy(client.s6_addr + 12, &low, 4);
			build6(frames + i * kFrameLen, dst_mac, up ? client.s6_addr : peer6.s6_addr,
			       up ? peer6.s6_addr : client.s6_addr, up ? client.s6_addr : peer6.s6_addr);
			continue;
		}
		uint32_t client = ntohl(first.s_addr) + (uint32_t)(i * step);
		uint32_t other = ntohl(peer.s_addr);

		build(frames + i * kFrameLen, dst_mac, up ? client : other, up ? other : client,
		      up ? client : other);
	}

	fd = socket(AF_PACKET, SOCK_RAW, 0);
	if (fd < 0) {
		perror("bw-cost-send: socket");
		return 1;
	}
	to.sll_family = AF_PACKET;
	to.sll_protocol = htons(v6 ? ETH_P_IPV6 : ETH_P_IP);
	to.sll_ifindex = (int)if_nametoindex(argv[1]);
	to.sll_halen = 6;
	memcpy(to.sll_addr, dst_mac, 6);
	if (to.sll_ifindex == 0) {
		fprintf(stderr, "bw-cost-send: no interface %s\n", argv[1]);
		return 1;
	}

	clock_gettime(CLOCK_MONOTONIC, &t0);
	for (sent = 0; sent < packets; sent++) {
		const uint8_t *f = frames + (sent % count) * kFrameLen;

		if (sendto(fd, f, kFrameLen, 0, (struct sockaddr *)&to, sizeof(to)) != kFrameLen) {
			fprintf(stderr, "bw-cost-send: sendto after %lu packets: %s\n", sent, strerror(errno));
			return 1;
		}
	}
	clock_gettime(CLOCK_MONOTONIC, &t1);
	printf("sent %lu ns %lld\n", sent,
	       (long long)(t1.tv_sec - t0.tv_sec) * 1000000000LL + (t1.tv_nsec - t0.tv_nsec));
	return 0;
}
