/* Bulk TCP and UDP transfers through the router, for measuring what the
 * module counts of flows that a flowtable offloads (tests/vm/guest-offload.sh).
 *
 *   bulk-probe tcp-sink PORT [SECONDS]
 *       takes one connection, reads it to its end (or for SECONDS from
 *       its start), prints "bytes N".
 *   bulk-probe tcp-send ADDR PORT BYTES SECONDS
 *       sends BYTES and closes; gives up after SECONDS (exit status 1).
 *   bulk-probe udp-sink PORT
 *       answers the first datagram (so that conntrack sees the flow
 *       established and a flowtable takes it), then counts until one
 *       second passes without any; prints "bytes N" of payload.
 *   bulk-probe udp-send ADDR PORT BYTES RATE
 *       sends a first datagram and waits for the answer, then BYTES of
 *       payload in datagrams of 1000 at RATE bytes per second.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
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
	fprintf(stderr, "usage: bulk-probe tcp-sink PORT [SECONDS] | tcp-send ADDR PORT BYTES SECONDS |\n"
			"       udp-sink PORT | udp-send ADDR PORT BYTES RATE\n");
	return 2;
}

static int bound(int type, int port)
{
	struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(port)};
	int one = 1, fd = socket(AF_INET, type, 0);
	if (fd < 0)
		return -1;
	setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
	if (bind(fd, (struct sockaddr *)&a, sizeof a) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

static int peer(const char *addr, int port, struct sockaddr_in *to)
{
	memset(to, 0, sizeof *to);
	to->sin_family = AF_INET;
	to->sin_port = htons(port);
	return inet_pton(AF_INET, addr, &to->sin_addr) == 1 ? 0 : -1;
}

static int tcp_sink(int port, double seconds)
{
	static char buf[65536];
	long long total = 0;
	struct pollfd p;
	double end;
	ssize_t n;
	int c, fd = bound(SOCK_STREAM, port);
	if (fd < 0 || listen(fd, 1) != 0) {
		perror("tcp-sink");
		return 1;
	}
	printf("listening\n");
	fflush(stdout);
	c = accept(fd, NULL, NULL);
	if (c < 0) {
		perror("accept");
		return 1;
	}
	end = now() + seconds;
	p.fd = c;
	p.events = POLLIN;
	while (seconds <= 0 || now() < end) {
		if (seconds > 0 && poll(&p, 1, (int)((end - now()) * 1000) + 1) != 1)
			continue;
		if ((n = read(c, buf, sizeof buf)) <= 0)
			break;
		total += n;
	}
	printf("bytes %lld\n", total);
	return 0;
}

static int tcp_send(const char *addr, int port, long long bytes, int seconds)
{
	static char buf[65536];
	struct sockaddr_in to;
	int fd;
	if (peer(addr, port, &to) != 0)
		return usage();
	memset(buf, 'x', sizeof buf);
	alarm(seconds); /* a held client's transfer never ends by itself */
	fd = socket(AF_INET, SOCK_STREAM, 0);
	if (fd < 0 || connect(fd, (struct sockaddr *)&to, sizeof to) != 0) {
		perror("connect");
		return 1;
	}
	while (bytes > 0) {
		ssize_t n = write(fd, buf, bytes < (long long)sizeof buf ? (size_t)bytes : sizeof buf);
		if (n <= 0) {
			perror("write");
			return 1;
		}
		bytes -= n;
	}
	close(fd);
	return 0;
}

static int udp_sink(int port)
{
	static char buf[2048];
	struct sockaddr_in from;
	socklen_t len = sizeof from;
	long long total = 0;
	struct pollfd p;
	ssize_t n;
	int fd = bound(SOCK_DGRAM, port);
	if (fd < 0) {
		perror("udp-sink");
		return 1;
	}
	printf("listening\n");
	fflush(stdout);
	n = recvfrom(fd, buf, sizeof buf, 0, (struct sockaddr *)&from, &len);
	if (n < 0)
		return 1;
	total += n;
	sendto(fd, "ok", 2, 0, (struct sockaddr *)&from, len);
	p.fd = fd;
	p.events = POLLIN;
	while (poll(&p, 1, 1000) > 0) {
		n = recv(fd, buf, sizeof buf, 0);
		if (n > 0)
			total += n;
	}
	printf("bytes %lld\n", total);
	return 0;
}

static int udp_send(const char *addr, int port, long long bytes, double rate)
{
	static char buf[1000];
	struct sockaddr_in to;
	struct pollfd p;
	double start;
	long long sent;
	int fd;
	if (peer(addr, port, &to) != 0 || rate <= 0)
		return usage();
	memset(buf, 'x', sizeof buf);
	fd = socket(AF_INET, SOCK_DGRAM, 0);
	if (fd < 0 || connect(fd, (struct sockaddr *)&to, sizeof to) != 0) {
		perror("udp-send");
		return 1;
	}
	if (send(fd, buf, sizeof buf, 0) != sizeof buf)
		return 1;
	p.fd = fd;
	p.events = POLLIN;
	if (poll(&p, 1, 2000) != 1 || recv(fd, buf, sizeof buf, 0) != 2) {
		fprintf(stderr, "udp-send: no answer\n");
		return 1;
	}
	sent = sizeof buf;
	start = now();
	while (sent < bytes) {
		if (sent < rate * (now() - start)) {
			size_t n = bytes - sent < (long long)sizeof buf ? (size_t)(bytes - sent) : sizeof buf;
			if (send(fd, buf, n, 0) != (ssize_t)n) {
				perror("send");
				return 1;
			}
			sent += n;
		} else {
			usleep(200);
		}
	}
	return 0;
}

int main(int argc, char **argv)
{
	if ((argc == 3 || argc == 4) && !strcmp(argv[1], "tcp-sink"))
		return tcp_sink(atoi(argv[2]), argc == 4 ? atof(argv[3]) : 0);
	if (argc == 6 && !strcmp(argv[1], "tcp-send"))
		return tcp_send(argv[2], atoi(argv[3]), atoll(argv[4]), atoi(argv[5]));
	if (argc == 3 && !strcmp(argv[1], "udp-sink"))
		return udp_sink(atoi(argv[2]));
	if (argc == 6 && !strcmp(argv[1], "udp-send"))
		return udp_send(argv[2], atoi(argv[3]), atoll(argv[4]), atof(argv[5]));
	return usage();
}
