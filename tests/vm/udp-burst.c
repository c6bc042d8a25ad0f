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
 *
 * On MIPS a SIGILL or SIGBUS at an instruction of this program's own text is
 * reported ("bw-udp-burst: CPU n: signal ...") and the instruction run again
 * once; see on_cpu_fault.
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
/* The send loop's turns, for telling a fault that repeats from one that
 * came once. */
static volatile unsigned long turns;

static void on_signal(int sig)
{
	(void)sig;
	stop = 1;
}

#if defined(__mips__)
#include <ucontext.h>

extern const char __executable_start[], etext[];

static char *put_hex(char *p, unsigned long v)
{
	int shift;

	*p++ = '0';
	*p++ = 'x';
	for (shift = 28; shift >= 0; shift -= 4)
		*p++ = "0123456789abcdef"[(v >> shift) & 0xf];
	return p;
}

static char *put_text(char *p, const char *s)
{
	while (*s)
		*p++ = *s++;
	return p;
}

/*
 * qemu's multi-threaded emulation of the 34K's virtual processors now and
 * then hands a process SIGILL or SIGBUS at an instruction that raises
 * neither (the sendto loop's syscall among them), always on one CPU.  The
 * exception's instruction has not run, so running it again is what the
 * hardware would have done.  An instruction that faults again on the same
 * turn of the loop, one outside the text, or a seventeenth fault takes the
 * default action: a real fault still kills the sender, as it always did.
 */
static void on_cpu_fault(int sig, siginfo_t *si, void *context)
{
	static unsigned long faults, last_pc, last_turn;
	ucontext_t *uc = context;
	unsigned long pc = (unsigned long)uc->uc_mcontext.pc;
	int in_text = pc % 4 == 0 && pc >= (unsigned long)__executable_start &&
		      pc + 4 <= (unsigned long)etext;
	int again = in_text && faults < 16 && !(faults && pc == last_pc && turns == last_turn);
	char line[200], *p = line;
	int cpu = sched_getcpu();

	p = put_text(p, "bw-udp-burst: CPU ");
	*p++ = (char)('0' + (cpu >= 0 && cpu < 10 ? cpu : 0));
	p = put_text(p, sig == SIGILL ? ": signal SIGILL" : ": signal SIGBUS");
	p = put_text(p, " code ");
	p = put_hex(p, (unsigned long)si->si_code);
	p = put_text(p, " addr ");
	p = put_hex(p, (unsigned long)si->si_addr);
	p = put_text(p, " at pc ");
	p = put_hex(p, pc);
	if (in_text) {
		p = put_text(p, " instruction ");
		p = put_hex(p, *(const unsigned *)pc);
	}
	p = put_text(p, again ? ": emulation fault, running it again\n" : ": not run again\n");
	if (write(2, line, (size_t)(p - line)) < 0) {
		/* nothing else to tell */
	}
	faults++;
	last_pc = pc;
	last_turn = turns;
	if (!again)
		sigaction(sig, &(struct sigaction){.sa_handler = SIG_DFL}, NULL);
}

static void catch_cpu_faults(void)
{
	struct sigaction sa = {.sa_sigaction = on_cpu_fault, .sa_flags = SA_SIGINFO};

	sigaction(SIGILL, &sa, NULL);
	sigaction(SIGBUS, &sa, NULL);
}
#else
static void catch_cpu_faults(void)
{
}
#endif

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
	catch_cpu_faults();
	while (!stop && (count == 0 || sent < count)) {
		turns++;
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
