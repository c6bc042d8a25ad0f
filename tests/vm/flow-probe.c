/* A paced UDP flow and its receiver, for measuring what a throttle lets
 * through (tests/vm/guest-test.sh).  Rates and counts are of IPv4 length
 * (payload + 28), as the module and nftables count.
 *
 *   flow-probe send ADDR PORT BYTES_PER_SECOND SECONDS [PAYLOAD]
 *       sends at the given rate for the given time, then stops.
 *   flow-probe recv PORT SECONDS WARMUP
 *       waits up to SECONDS for a first datagram, then counts for SECONDS
 *       from it and prints "packets P bytes B rate R": R in bytes per
 *       second over the time after WARMUP, when a token bucket has spent
 *       what it held at the start.  Nothing arriving prints zeros.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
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
			"       flow-probe recv PORT SECONDS WARMUP\n");
	return 2;
}

static int flow_send(char **argv, int argc)
{
	struct sockaddr_in to = {.sin_family = AF_INET};
	double rate, seconds, start, sent = 0;
	size_t payload = argc > 6 ? (size_t)atoi(argv[6]) : 1000;
	char buf[1472];
	int fd;

	if (inet_pton(AF_INET, argv[2], &to.sin_addr) != 1 || payload == 0 || payload > sizeof buf)
		return usage();
	to.sin_port = htons(atoi(argv[3]));
	rate = atof(argv[4]);
	seconds = atof(argv[5]);
	memset(buf, 'x', sizeof buf);
	fd = socket(AF_INET, SOCK_DGRAM, 0);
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
			if (sendto(fd, buf, payload, 0, (struct sockaddr *)&to, sizeof to) >= 0)
				sent += payload + 28;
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
	struct sockaddr_in at = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_ANY)};
	struct timeval tick = {0, 200000};
	double seconds = atof(argv[3]), warmup = atof(argv[4]), first = 0, opened;
	unsigned long packets = 0, bytes = 0, counted = 0;
	char buf[2048];
	int fd;

	if (warmup >= seconds)
		return usage();
	at.sin_port = htons(atoi(argv[2]));
	fd = socket(AF_INET, SOCK_DGRAM, 0);
	if (fd < 0 || bind(fd, (struct sockaddr *)&at, sizeof at) < 0 ||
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
		n = recv(fd, buf, sizeof buf, 0);
		if (n < 0)
			continue;
		t = now();
		if (first == 0)
			first = t;
		packets++;
		bytes += n + 28;
		if (t - first >= warmup)
			counted += n + 28;
	}
	close(fd);
	printf("packets %lu bytes %lu rate %.0f\n", packets, bytes,
	       packets ? counted / (seconds - warmup) : 0.0);
	return 0;
}

int main(int argc, char **argv)
{
	if (argc >= 6 && strcmp(argv[1], "send") == 0)
		return flow_send(argv, argc);
	if (argc == 5 && strcmp(argv[1], "recv") == 0)
		return flow_recv(argv);
	return usage();
}
