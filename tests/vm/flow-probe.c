/* A paced UDP flow and its receiver, for measuring what a throttle lets
 * through (tests/vm/guest-test.sh).  Rates and counts are of IP length
 * (payload + 28 over IPv4, + 48 over IPv6), as the module and nftables
 * count.  ADDR is either family; the receiver takes both.
 *
 *   flow-probe send ADDR PORT BYTES_PER_SECOND SECONDS [PAYLOAD]
 *       sends at the given rate for the given time, then stops.
 *   flow-probe recv PORT SECONDS WARMUP
 *       waits up to SECONDS for a first datagram, then counts for SECONDS
 *       from it and prints "packets P bytes B rate R": R in bytes per
 *       second over the time after WARMUP, when a token bucket has spent
 *       what it held at the start.  Nothing arriving prints zeros.
 *   flow-probe tcp-send ADDR PORT BYTES
 *       sends BYTES over one TCP connection in 64 KiB writes, so that the
 *       kernel hands on aggregates (TSO/GSO), then closes it.
 *   flow-probe tcp-recv PORT SOURCE SECONDS
 *       takes one TCP connection and reads it to its end, capturing meanwhile
 *       every IPv4 packet from SOURCE that arrives (a packet socket); prints
 *       "stream S packets P wire W": the stream's bytes, and the packets and
 *       their IPv4 lengths as they arrived.  Gives up after SECONDS.
 */
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static double now(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec + t.tv_nsec / 1e9;
}

static int usage(void)
{
	fprintf(stderr, "usage: flow-probe send ADDR PORT BYTES_PER_SECOND SECONDS [PAYLOAD]\n"
			"       flow-probe recv PORT SECONDS WARMUP\n"
			"       flow-probe tcp-send ADDR PORT BYTES\n"
			"       flow-probe tcp-recv PORT SOURCE SECONDS\n");
	return 2;
}

static int flow_send(char **argv, int argc)
{
	struct sockaddr_in to = {.sin_family = AF_INET};
	struct sockaddr_in6 to6 = {.sin6_family = AF_INET6};
	struct sockaddr *dst = (struct sockaddr *)&to;
	socklen_t dst_len = sizeof to;
	double rate, seconds, start, sent = 0;
	size_t payload = argc > 6 ? (size_t)atoi(argv[6]) : 1000, headers = 28;
	char buf[1452];
	int fd;

	if (inet_pton(AF_INET, argv[2], &to.sin_addr) != 1) {
		if (inet_pton(AF_INET6, argv[2], &to6.sin6_addr) != 1)
			return usage();
		dst = (struct sockaddr *)&to6;
		dst_len = sizeof to6;
		headers = 48;
	}
	if (payload == 0 || payload > sizeof buf)
		return usage();
	to.sin_port = to6.sin6_port = htons(atoi(argv[3]));
	rate = atof(argv[4]);
	seconds = atof(argv[5]);
	memset(buf, 'x', sizeof buf);
	fd = socket(dst->sa_family, SOCK_DGRAM, 0);
	if (fd < 0) {
		perror("socket");
		return 1;
	}
	start = now();
	for (;;) {
		double t = now() - start;
		if (t >= seconds)
			break;
		if (sent < rate * t) {
			/* A drop along the way is what is being measured. */
			if (sendto(fd, buf, payload, 0, dst, dst_len) >= 0)
				sent += payload + headers;
			else
				usleep(1000);
		} else {
			usleep(500);
		}
	}
	close(fd);
	return 0;
}

static int flow_recv(char **argv)
{
	struct sockaddr_in6 at = {.sin6_family = AF_INET6, .sin6_addr = IN6ADDR_ANY_INIT};
	struct sockaddr_in6 from;
	socklen_t from_len;
	int dual = 0;
	struct timeval tick = {0, 200000};
	double seconds = atof(argv[3]), warmup = atof(argv[4]), first = 0, opened;
	unsigned long packets = 0, bytes = 0, counted = 0;
	char buf[2048];
	int fd;

	if (warmup >= seconds)
		return usage();
	at.sin6_port = htons(atoi(argv[2]));
	fd = socket(AF_INET6, SOCK_DGRAM, 0);
	if (fd < 0 || setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &dual, sizeof dual) < 0 ||
	    bind(fd, (struct sockaddr *)&at, sizeof at) < 0 ||
	    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick) < 0) {
		perror("flow-probe recv");
		return 1;
	}
	/* Ready: the harness starts the sender once it sees this line. */
	printf("listening\n");
	fflush(stdout);
	opened = now();
	for (;;) {
		double t = now();
		ssize_t n;

		if (first == 0 && t - opened >= seconds)
			break;
		if (first != 0 && t - first >= seconds)
			break;
		from_len = sizeof from;
		n = recvfrom(fd, buf, sizeof buf, 0, (struct sockaddr *)&from, &from_len);
		if (n < 0)
			continue;
		/* An IPv4 sender reaches the dual socket as a mapped address. */
		n += IN6_IS_ADDR_V4MAPPED(&from.sin6_addr) ? 28 : 48;
		t = now();
		if (first == 0)
			first = t;
		packets++;
		bytes += n;
		if (t - first >= warmup)
			counted += n;
	}
	close(fd);
	printf("packets %lu bytes %lu rate %.0f\n", packets, bytes,
	       packets ? counted / (seconds - warmup) : 0.0);
	return 0;
}

static int tcp_send(char **argv)
{
	struct sockaddr_in to = {.sin_family = AF_INET};
	static char buf[65536];
	long left = atol(argv[4]);
	int fd;

	if (inet_pton(AF_INET, argv[2], &to.sin_addr) != 1 || left <= 0)
		return usage();
	to.sin_port = htons(atoi(argv[3]));
	memset(buf, 'x', sizeof buf);
	fd = socket(AF_INET, SOCK_STREAM, 0);
	if (fd < 0 || connect(fd, (struct sockaddr *)&to, sizeof to) < 0) {
		perror("flow-probe tcp-send");
		return 1;
	}
	while (left > 0) {
		ssize_t n = write(fd, buf, left < (long)sizeof buf ? (size_t)left : sizeof buf);

		if (n <= 0) {
			perror("flow-probe tcp-send: write");
			return 1;
		}
		left -= n;
	}
	close(fd);
	return 0;
}

/* Reads one captured packet's IPv4 header and counts it when it came from
 * source; -1 when none was queued (MSG_DONTWAIT). */
static int capture_one(int capture, struct in_addr source, int flags, unsigned long *packets, unsigned long *wire)
{
	struct sockaddr_ll from;
	socklen_t len = sizeof from;
	struct iphdr h;
	ssize_t n = recvfrom(capture, &h, sizeof h, MSG_TRUNC | flags, (struct sockaddr *)&from, &len);

	if (n < 0)
		return -1;
	if (n >= (ssize_t)sizeof h && from.sll_pkttype != PACKET_OUTGOING && h.saddr == source.s_addr) {
		++*packets;
		*wire += ntohs(h.tot_len);
	}
	return 0;
}

static int tcp_recv(char **argv)
{
	struct sockaddr_in at = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_ANY)};
	struct in_addr source;
	double seconds = atof(argv[4]), start;
	unsigned long stream = 0, packets = 0, wire = 0;
	int one = 1, capture, listener, conn = -1, open = 1;
	char buf[65536];

	if (inet_pton(AF_INET, argv[3], &source) != 1)
		return usage();
	at.sin_port = htons(atoi(argv[2]));
	capture = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
	listener = socket(AF_INET, SOCK_STREAM, 0);
	/* Room for the whole transfer, so that the capture loses nothing while
	 * the stream is read. */
	if (capture < 0 || setsockopt(capture, SOL_SOCKET, SO_RCVBUFFORCE, &(int){64 << 20}, sizeof(int)) < 0 ||
	    listener < 0 || setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0 ||
	    bind(listener, (struct sockaddr *)&at, sizeof at) < 0 || listen(listener, 1) < 0) {
		perror("flow-probe tcp-recv");
		return 1;
	}
	printf("listening\n");
	fflush(stdout);
	start = now();
	while (open && now() - start < seconds) {
		struct pollfd p[2] = {{capture, POLLIN, 0}, {conn >= 0 ? conn : listener, POLLIN, 0}};

		if (poll(p, 2, 200) <= 0)
			continue;
		if (p[0].revents & POLLIN)
			capture_one(capture, source, 0, &packets, &wire);
		if (!(p[1].revents & (POLLIN | POLLHUP)))
			continue;
		if (conn < 0) {
			conn = accept(listener, NULL, NULL);
			continue;
		}
		ssize_t n = read(conn, buf, sizeof buf);
		if (n <= 0)
			open = 0;
		else
			stream += n;
	}
	/* The sender's last packet, the acknowledgement of this side's FIN,
	 * comes after the close: captured until a second passes without one. */
	close(conn);
	for (;;) {
		struct pollfd p = {capture, POLLIN, 0};

		if (poll(&p, 1, 1000) <= 0 || capture_one(capture, source, 0, &packets, &wire) < 0)
			break;
	}
	struct tpacket_stats stats;
	socklen_t stats_len = sizeof stats;
	if (getsockopt(capture, SOL_PACKET, PACKET_STATISTICS, &stats, &stats_len) < 0) {
		perror("flow-probe tcp-recv: PACKET_STATISTICS");
		return 1;
	}
	printf("stream %lu packets %lu wire %lu\n", stream, packets, wire);
	if (stats.tp_drops) {
		fprintf(stderr, "flow-probe tcp-recv: the capture lost %u packets\n", stats.tp_drops);
		return 1;
	}
	return open ? 1 : 0;
}

int main(int argc, char **argv)
{
	if (argc == 5 && strcmp(argv[1], "tcp-send") == 0)
		return tcp_send(argv);
	if (argc == 5 && strcmp(argv[1], "tcp-recv") == 0)
		return tcp_recv(argv);
	if (argc >= 6 && strcmp(argv[1], "send") == 0)
		return flow_send(argv, argc);
	if (argc == 5 && strcmp(argv[1], "recv") == 0)
		return flow_recv(argv);
	return usage();
}
