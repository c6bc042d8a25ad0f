/* A known amount of upload for the exactness stress (tests/vm/guest-stress.sh):
 * COUNT UDP datagrams of PAYLOAD bytes each, sent as fast as they go, from
 * the CPU given, which the sender pins itself to so that the router
 * forwards them on that CPU (a veth hands a packet to the receiving side on
 * the sending CPU).  The IPv4 length of each is PAYLOAD + 28.
 *
 *   bw-udp-burst CPU ADDR PORT PAYLOAD COUNT [STOP_FILE]
 *
 * COUNT 0 sends until STOP_FILE exists (looked for every 64 datagrams), or
 * until SIGTERM or SIGINT; either signal also ends a COUNT early.
 * Prints "sent N bytes BYTES cpu CPU" (BYTES: the IPv4 bytes of the N
 * datagrams sent) at the end; exit 0, 1 on a failure, 2 on bad arguments.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

enum { kMaxPayload = 65535 - 28 };

static volatile sig_atomic_t stop;

static void on_signal(int sig)
{
	(void)sig;
	stop = 1;
}

static unsigned long number(const char *s, const char *what, unsigned long max)
{
	char *end;
	unsigned long v;

	errno = 0;
	v = strtoul(s, &end, 10);
	if (errno || end == s || *end || v > max) {
		fprintf(stderr, "bw-udp-burst: bad %s \"%s\" (0..%lu)\n", what, s, max);
		exit(2);
	}
	return v;
}

int main(int argc, char **argv)
{
	static char payload[kMaxPayload];
	struct sockaddr_in to = {.sin_family = AF_INET};
	unsigned long cpu, size, count, sent = 0;
	unsigned long long bytes;
	struct sigaction sa = {.sa_handler = on_signal};
	cpu_set_t set;
	int fd;

	if (argc != 6 && argc != 7) {
		fprintf(stderr, "usage: bw-udp-burst CPU ADDR PORT PAYLOAD COUNT [STOP_FILE]\n");
		return 2;
	}
	cpu = number(argv[1], "CPU", CPU_SETSIZE - 1);
	if (inet_pton(AF_INET, argv[2], &to.sin_addr) != 1) {
		fprintf(stderr, "bw-udp-burst: bad address \"%s\"\n", argv[2]);
		return 2;
	}
	to.sin_port = htons((unsigned short)number(argv[3], "port", 65535));
	size = number(argv[4], "payload", kMaxPayload);
	count = number(argv[5], "count", 1000000000);

	CPU_ZERO(&set);
	CPU_SET(cpu, &set);
	if (sched_setaffinity(0, sizeof(set), &set) != 0) {
		fprintf(stderr, "bw-udp-burst: pinning to CPU %lu: %s\n", cpu, strerror(errno));
		return 1;
	}
	fd = socket(AF_INET, SOCK_DGRAM, 0);
	if (fd < 0) {
		perror("bw-udp-burst: socket");
		return 1;
	}
	memset(payload, 0x5a, size);
	/* No SA_RESTART: a signal ends a blocked sendto with EINTR. */
	sigaction(SIGTERM, &sa, NULL);
	sigaction(SIGINT, &sa, NULL);
	while (!stop && (count == 0 || sent < count)) {
		if (argc == 7 && sent % 64 == 0 && access(argv[6], F_OK) == 0)
			break;
		if (sendto(fd, payload, size, 0, (struct sockaddr *)&to, sizeof(to)) == (ssize_t)size) {
			sent++;
			continue;
		}
		/* A full queue is no loss: the datagram was not sent. */
		if (errno == ENOBUFS || errno == EAGAIN || errno == EINTR)
			continue;
		fprintf(stderr, "bw-udp-burst: sendto after %lu datagrams: %s\n", sent, strerror(errno));
		return 1;
	}
	if (sched_getcpu() != (int)cpu) {
		fprintf(stderr, "bw-udp-burst: ended on CPU %d, not %lu\n", sched_getcpu(), cpu);
		return 1;
	}
	bytes = (unsigned long long)sent * (size + 28);
	printf("sent %lu bytes %llu cpu %lu\n", sent, bytes, cpu);
	return 0;
}
