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
 * On MIPS the two faults that qemu's emulation of several virtual processors
 * makes up are reported ("bw-udp-burst: CPU n: ...: emulation fault") and
 * the datagram sent again; see on_cpu_fault.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sched.h>
#include <setjmp.h>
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

enum {
	kSyscall = 0x0000000c,	     /* syscall */
	kReadThreadPointer = 0x7c03e83b, /* rdhwr v1, $29: the 34K traps it */
};

static int in_text(unsigned long pc)
{
	return pc % 4 == 0 && pc >= (unsigned long)__executable_start && pc + 4 <= (unsigned long)etext;
}

/*
 * qemu's multi-threaded emulation of the 34K's virtual processors now and
 * then dispatches an exception by the cause of an earlier one: one virtual
 * processor's interrupt to another rewrites the target's Cause register from
 * a stale copy.  A user process then sees one of two things, on the one CPU
 * that the interrupt hit (both senders of that CPU at once):
 *  - SIGILL at a syscall that the kernel took for a reserved instruction
 *    (the trap of rdhwr, which the kernel emulates, is the common one);
 *    the system call never ran;
 *  - SIGBUS or SIGSEGV just after an rdhwr that the kernel took for a
 *    system call: v1 then holds no thread pointer, and the stray call's
 *    return has overwritten v0 and a3 (sendto's flags).
 * Either comes before the turn's datagram is sent, so the sender reports it
 * and starts the turn again from its beginning, with the registers it had
 * there.  A fault of any other kind, one outside the send loop, one that
 * comes again in the same turn, or a seventeenth, takes the default action:
 * a real fault still kills the sender.
 */
static sigjmp_buf turn_start;
static volatile sig_atomic_t in_send_loop;

static void on_cpu_fault(int sig, siginfo_t *si, void *context)
{
	static unsigned long faults, last_turn;
	ucontext_t *uc = context;
	unsigned long pc = (unsigned long)uc->uc_mcontext.pc;
	char line[240], *p = line;
	int cpu = sched_getcpu(), made_up;

	made_up = (sig == SIGILL && in_text(pc) && *(const unsigned *)pc == kSyscall) ||
		  (sig != SIGILL && in_text(pc - 4) && *(const unsigned *)(pc - 4) == kReadThreadPointer);
	if (!in_send_loop || faults >= 16 || (faults && turns == last_turn))
		made_up = 0;

	p = put_text(p, "bw-udp-burst: CPU ");
	*p++ = (char)('0' + (cpu >= 0 && cpu < 10 ? cpu : 0));
	p = put_text(p, sig == SIGILL ? ": SIGILL" : sig == SIGBUS ? ": SIGBUS" : ": SIGSEGV");
	p = put_text(p, " code ");
	p = put_hex(p, (unsigned long)si->si_code);
	p = put_text(p, " addr ");
	p = put_hex(p, (unsigned long)si->si_addr);
	p = put_text(p, " at pc ");
	p = put_hex(p, pc);
	if (in_text(pc)) {
		p = put_text(p, " instruction ");
		p = put_hex(p, *(const unsigned *)pc);
	}
	p = put_text(p, made_up ? ": emulation fault, the datagram sent again\n" : ": not run again\n");
	if (write(2, line, (size_t)(p - line)) < 0) {
		/* nothing else to tell */
	}
	faults++;
	last_turn = turns;
	if (made_up)
		siglongjmp(turn_start, 1);
	sigaction(sig, &(struct sigaction){.sa_handler = SIG_DFL}, NULL);
}

static void catch_cpu_faults(void)
{
	/* SA_NODEFER: the jump out of the handler leaves nothing blocked. */
	struct sigaction sa = {.sa_sigaction = on_cpu_fault, .sa_flags = SA_SIGINFO | SA_NODEFER};

	sigaction(SIGILL, &sa, NULL);
	sigaction(SIGBUS, &sa, NULL);
	sigaction(SIGSEGV, &sa, NULL);
}

#define START_OF_TURN() (void)sigsetjmp(turn_start, 0)
#define IN_SEND_LOOP(yes) (in_send_loop = (yes))
#else
static void catch_cpu_faults(void)
{
}

#define START_OF_TURN() (void)0
#define IN_SEND_LOOP(yes) (void)0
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
	unsigned long cpu, size, count;
	volatile unsigned long sent = 0; /* kept across a turn started again */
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
	IN_SEND_LOOP(1);
	while (!stop && (count == 0 || sent < count)) {
		turns++;
		START_OF_TURN();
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
	IN_SEND_LOOP(0);
	if (sched_getcpu() != (int)cpu) {
		fprintf(stderr, "bw-udp-burst: ended on CPU %d, not %lu\n", sched_getcpu(), cpu);
		return 1;
	}
	bytes = (unsigned long long)sent * (size + 28);
	printf("sent %lu bytes %llu cpu %lu\n", sent, bytes, cpu);
	return 0;
}
