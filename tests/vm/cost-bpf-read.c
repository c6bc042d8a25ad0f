/*
 * Sums a pinned BPF hash map of the tc peers (cost-tc.c): key a 4-byte
 * address, value {packets, bytes} (one per possible processor in a per-CPU
 * map).
 *
 *   bw-cost-bpf-read PINNED_PATH
 *
 * Prints "CLIENTS PACKETS BYTES"; exit 0, 1 on a failure, 2 on bad
 * arguments.
 */
#include <errno.h>
#include <linux/bpf.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

enum { kMaxProcessors = 1024 };

struct counter {
	uint64_t packets;
	uint64_t bytes;
};

static long bpf(int cmd, union bpf_attr *attr)
{
	return syscall(__NR_bpf, cmd, attr, sizeof(*attr));
}

/* The possible processors: the last number of /sys/devices/system/cpu/possible, plus one. */
static int possible_processors(void)
{
	FILE *f = fopen("/sys/devices/system/cpu/possible", "r");
	char line[64] = "";
	char *last;

	if (!f || !fgets(line, sizeof(line), f)) {
		if (f)
			fclose(f);
		return -1;
	}
	fclose(f);
	last = strrchr(line, '-');
	return atoi(last ? last + 1 : line) + 1;
}

int main(int argc, char **argv)
{
	union bpf_attr attr;
	struct bpf_map_info info;
	static struct counter values[kMaxProcessors];
	uint32_t key, next;
	uint64_t clients = 0, packets = 0, bytes = 0;
	int fd, copies, first = 1;

	if (argc != 2) {
		fprintf(stderr, "usage: bw-cost-bpf-read PINNED_PATH\n");
		return 2;
	}
	memset(&attr, 0, sizeof(attr));
	attr.pathname = (uint64_t)(uintptr_t)argv[1];
	fd = bpf(BPF_OBJ_GET, &attr);
	if (fd < 0) {
		fprintf(stderr, "bw-cost-bpf-read: %s: %s\n", argv[1], strerror(errno));
		return 1;
	}
	memset(&info, 0, sizeof(info));
	memset(&attr, 0, sizeof(attr));
	attr.info.bpf_fd = fd;
	attr.info.info_len = sizeof(info);
	attr.info.info = (uint64_t)(uintptr_t)&info;
	if (bpf(BPF_OBJ_GET_INFO_BY_FD, &attr) != 0 || info.key_size != sizeof(key) ||
	    info.value_size != sizeof(struct counter)) {
		fprintf(stderr, "bw-cost-bpf-read: %s: not a map of the cost peers\n", argv[1]);
		return 1;
	}
	copies = info.type == BPF_MAP_TYPE_PERCPU_HASH ? possible_processors() : 1;
	if (copies < 1 || copies > kMaxProcessors) {
		fprintf(stderr, "bw-cost-bpf-read: %d processors\n", copies);
		return 1;
	}
	for (;;) {
		memset(&attr, 0, sizeof(attr));
		attr.map_fd = fd;
		attr.key = first ? 0 : (uint64_t)(uintptr_t)&key;
		attr.next_key = (uint64_t)(uintptr_t)&next;
		if (bpf(BPF_MAP_GET_NEXT_KEY, &attr) != 0) {
			if (errno == ENOENT)
				break;
			fprintf(stderr, "bw-cost-bpf-read: next key: %s\n", strerror(errno));
			return 1;
		}
		first = 0;
		key = next;
		memset(&attr, 0, sizeof(attr));
		attr.map_fd = fd;
		attr.key = (uint64_t)(uintptr_t)&key;
		attr.value = (uint64_t)(uintptr_t)values;
		if (bpf(BPF_MAP_LOOKUP_ELEM, &attr) != 0) {
			fprintf(stderr, "bw-cost-bpf-read: lookup: %s\n", strerror(errno));
			return 1;
		}
		clients++;
		for (int i = 0; i < copies; i++) {
			packets += values[i].packets;
			bytes += values[i].bytes;
		}
	}
	printf("%llu %llu %llu\n", (unsigned long long)clients, (unsigned long long)packets,
	       (unsigned long long)bytes);
	return 0;
}
