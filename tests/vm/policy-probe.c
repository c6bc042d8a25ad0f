/*
 * Sends hand-built requests to the "bandwidth" family of the running kernel
 * and compares the error code of each acknowledgement with what the 3.13
 * kernels answered: unknown commands and dumps refused, fixed-size
 * attributes shorter than their type refused with ERANGE, unknown, untyped
 * and over-long attributes accepted, rule containers checked by the
 * command itself (EINVAL).  Nests go out without NLA_F_NESTED, as the
 * manager tools send them.  The daemon's commands (8 to 16) have a policy
 * of their own for the cursor and record attributes, answer with one reply
 * message where they read something, and are refused as dumps.
 *
 * One line per case; the exit status is 0 only when every case matched.
 * The gateway case leaves the subnet 10.1.0.0/24 set (its attribute is
 * 12 bytes: 10.1.0.0, 255.255.255.0, then 255.255.0.0, which must be
 * ignored); the last case is a stop, so no rule of the probe stays.
 */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>

#include "uapi/bandwidth.h"

static struct mnl_socket *sock;
static unsigned int portid;
static unsigned int seq;
static uint16_t family_id;

/* A request header for the family; flags beyond NLM_F_REQUEST|NLM_F_ACK
 * are the caller's. */
static struct nlmsghdr *put_request(char *buf, uint16_t type, uint16_t flags, uint8_t cmd,
				    uint8_t version)
{
	struct nlmsghdr *nlh = mnl_nlmsg_put_header(buf);
	struct genlmsghdr *g;

	nlh->nlmsg_type = type;
	nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
	nlh->nlmsg_seq = ++seq;
	g = mnl_nlmsg_put_extra_header(nlh, sizeof(*g));
	g->cmd = cmd;
	g->version = version;
	return nlh;
}

/* A nest as the module's managers write it: no NLA_F_NESTED. */
static struct nlattr *nest_start(struct nlmsghdr *nlh, uint16_t type)
{
	struct nlattr *nest = mnl_attr_nest_start(nlh, type);

	nest->nla_type = type;
	return nest;
}

static void nest_end(struct nlmsghdr *nlh, struct nlattr *nest)
{
	mnl_attr_nest_end(nlh, nest);
	if (nest->nla_type & NLA_F_NESTED) {
		fprintf(stderr, "policy-probe: a nest carries NLA_F_NESTED\n");
		exit(2);
	}
}

/* Sends one request and reads up to its acknowledgement.  Returns 0 with
 * the acknowledgement's error code in *error, or -1 when there was none;
 * *others counts the other messages that answered the same request. */
static int transact(struct nlmsghdr *nlh, int *error, int *others)
{
	char buf[MNL_SOCKET_BUFFER_SIZE];
	unsigned int want = nlh->nlmsg_seq;

	*others = 0;
	if (mnl_socket_sendto(sock, nlh, nlh->nlmsg_len) < 0) {
		perror("policy-probe: sendto");
		return -1;
	}
	for (;;) {
		ssize_t n = mnl_socket_recvfrom(sock, buf, sizeof(buf));
		const struct nlmsghdr *m = (const struct nlmsghdr *)buf;
		int len = (int)n;

		if (n < 0) {
			perror("policy-probe: recvfrom");
			return -1;
		}
		for (; mnl_nlmsg_ok(m, len); m = mnl_nlmsg_next(m, &len)) {
			if (m->nlmsg_seq != want || m->nlmsg_pid != portid)
				continue;
			if (m->nlmsg_type == NLMSG_ERROR) {
				const struct nlmsgerr *e = mnl_nlmsg_get_payload(m);

				if (m->nlmsg_len < mnl_nlmsg_size(sizeof(*e))) {
					fprintf(stderr, "policy-probe: short error message\n");
					return -1;
				}
				*error = e->error;
				return 0;
			}
			++*others;
		}
	}
}

/* ---- the family's id ----------------------------------------------------- */

static int family_attr_cb(const struct nlattr *attr, void *data)
{
	if (mnl_attr_get_type(attr) == CTRL_ATTR_FAMILY_ID &&
	    mnl_attr_validate(attr, MNL_TYPE_U16) >= 0)
		*(uint16_t *)data = mnl_attr_get_u16(attr);
	return MNL_CB_OK;
}

static int family_cb(const struct nlmsghdr *nlh, void *data)
{
	return mnl_attr_parse(nlh, sizeof(struct genlmsghdr), family_attr_cb, data);
}

static int resolve_family(void)
{
	char buf[MNL_SOCKET_BUFFER_SIZE];
	struct nlmsghdr *nlh = put_request(buf, GENL_ID_CTRL, 0, CTRL_CMD_GETFAMILY, 1);
	ssize_t n;
	int ret;

	mnl_attr_put_strz(nlh, CTRL_ATTR_FAMILY_NAME, BW_NL_FAMILY_NAME);
	if (mnl_socket_sendto(sock, nlh, nlh->nlmsg_len) < 0) {
		perror("policy-probe: sendto");
		return -1;
	}
	do {
		n = mnl_socket_recvfrom(sock, buf, sizeof(buf));
		if (n < 0) {
			perror("policy-probe: recvfrom");
			return -1;
		}
		ret = mnl_cb_run(buf, (size_t)n, seq, portid, family_cb, &family_id);
	} while (ret > 0);
	if (ret < 0) {
		fprintf(stderr, "policy-probe: family %s: %s\n", BW_NL_FAMILY_NAME, strerror(errno));
		return -1;
	}
	if (!family_id) {
		fprintf(stderr, "policy-probe: no id for family %s\n", BW_NL_FAMILY_NAME);
		return -1;
	}
	return 0;
}

/* ---- the cases ------------------------------------------------------------- */

static struct nlmsghdr *cmd_only(char *buf, uint8_t cmd)
{
	return put_request(buf, family_id, 0, cmd, BW_NL_FAMILY_VERSION);
}

static struct nlmsghdr *cmd_0(char *buf) { return cmd_only(buf, 0); }
static struct nlmsghdr *cmd_2(char *buf) { return cmd_only(buf, BW_NL_EVT_OVER_QUOTA); }
static struct nlmsghdr *cmd_3(char *buf) { return cmd_only(buf, BW_NL_EVT_RELEASE); }
static struct nlmsghdr *cmd_19(char *buf) { return cmd_only(buf, BW_NL_CMD_ADDRS6 + 1); }
static struct nlmsghdr *addrs6(char *buf) { return cmd_only(buf, BW_NL_CMD_ADDRS6); }
static struct nlmsghdr *net_list(char *buf) { return cmd_only(buf, BW_NL_CMD_NET_LIST); }
static struct nlmsghdr *records(char *buf) { return cmd_only(buf, BW_NL_CMD_RECORDS); }
static struct nlmsghdr *module_state(char *buf) { return cmd_only(buf, BW_NL_CMD_MODULE); }

static struct nlmsghdr *dump_records(char *buf)
{
	return put_request(buf, family_id, NLM_F_DUMP, BW_NL_CMD_RECORDS, BW_NL_FAMILY_VERSION);
}

static struct nlmsghdr *take_4_byte_cursor(char *buf)
{
	struct nlmsghdr *nlh = cmd_only(buf, BW_NL_CMD_TAKE);

	mnl_attr_put_u32(nlh, BW_NL_ATTR_CURSOR, 0);
	return nlh;
}

static struct nlmsghdr *addrs6_4_byte_cursor(char *buf)
{
	struct nlmsghdr *nlh = cmd_only(buf, BW_NL_CMD_ADDRS6);

	mnl_attr_put_u32(nlh, BW_NL_ATTR_CURSOR, 0);
	return nlh;
}

static struct nlmsghdr *restore_2_bytes(char *buf)
{
	struct nlmsghdr *nlh = cmd_only(buf, BW_NL_CMD_RESTORE);
	uint16_t two = 0;

	mnl_attr_put(nlh, BW_NL_ATTR_RECORDS, sizeof(two), &two);
	return nlh;
}

static struct nlmsghdr *restore_5_byte_mac(char *buf)
{
	static const uint8_t ip[4] = {10, 1, 0, 9}, mac[5] = {2, 0, 0, 0, 9};
	struct nlmsghdr *nlh = cmd_only(buf, BW_NL_CMD_RESTORE);
	struct nlattr *records = nest_start(nlh, BW_NL_ATTR_RECORDS);
	struct nlattr *one = nest_start(nlh, 1);

	mnl_attr_put(nlh, BW_RECORD_ATTR_IP, sizeof(ip), ip);
	mnl_attr_put(nlh, BW_RECORD_ATTR_MAC, sizeof(mac), mac);
	nest_end(nlh, one);
	nest_end(nlh, records);
	return nlh;
}

static struct nlmsghdr *reapply_untyped(char *buf)
{
	struct nlmsghdr *nlh = cmd_only(buf, BW_NL_CMD_REAPPLY);
	uint8_t one = 1;

	mnl_attr_put(nlh, 9, sizeof(one), &one);
	mnl_attr_put(nlh, 10, sizeof(one), &one);
	return nlh;
}

static struct nlmsghdr *dump_reset(char *buf)
{
	return put_request(buf, family_id, NLM_F_DUMP, BW_NL_CMD_RESET, BW_NL_FAMILY_VERSION);
}

static struct nlmsghdr *gw_4_bytes(char *buf)
{
	static const uint8_t gw[4] = {10, 1, 0, 0};
	struct nlmsghdr *nlh = cmd_only(buf, BW_NL_CMD_GW);

	mnl_attr_put(nlh, BW_NL_ATTR_GW, sizeof(gw), gw);
	return nlh;
}

/* A second network beside the gateway's: 10.2.0.0/16. */
static struct nlmsghdr *net_of(char *buf, uint8_t cmd, size_t len)
{
	static const uint8_t gw[8] = {10, 2, 0, 0, 255, 255, 0, 0};
	struct nlmsghdr *nlh = cmd_only(buf, cmd);

	mnl_attr_put(nlh, BW_NL_ATTR_GW, len, gw);
	return nlh;
}

static struct nlmsghdr *net_add_4_bytes(char *buf) { return net_of(buf, BW_NL_CMD_NET_ADD, 4); }
static struct nlmsghdr *net_add(char *buf) { return net_of(buf, BW_NL_CMD_NET_ADD, 8); }
static struct nlmsghdr *net_del(char *buf) { return net_of(buf, BW_NL_CMD_NET_DEL, 8); }

static struct nlmsghdr *ip_3_bytes(char *buf)
{
	static const uint8_t ip[3] = {10, 1, 0};
	struct nlmsghdr *nlh = cmd_only(buf, BW_NL_CMD_START);

	mnl_attr_put(nlh, BW_NL_ATTR_IP, sizeof(ip), ip);
	return nlh;
}

static struct nlmsghdr *clients_2_bytes(char *buf)
{
	static const uint8_t two[2] = {0, 0};
	struct nlmsghdr *nlh = cmd_only(buf, BW_NL_CMD_CLIENT);

	mnl_attr_put(nlh, BW_NL_ATTR_CLIENTS, sizeof(two), two);
	return nlh;
}

static struct nlmsghdr *start_untyped(char *buf)
{
	static const uint16_t types[] = {0, 3, 4, 6, 7, 8, 9, 10, 11, 300};
	struct nlmsghdr *nlh = cmd_only(buf, BW_NL_CMD_START);
	uint8_t byte = 0x5a;
	size_t i;

	for (i = 0; i < sizeof(types) / sizeof(types[0]); i++)
		mnl_attr_put(nlh, types[i], 1, &byte);
	return nlh;
}

static struct nlmsghdr *version_77(char *buf)
{
	return put_request(buf, family_id, 0, BW_NL_CMD_START, 77);
}

static struct nlmsghdr *gw_12_bytes(char *buf)
{
	static const uint8_t gw[12] = {10, 1, 0, 0, 255, 255, 255, 0, 255, 255, 0, 0};
	struct nlmsghdr *nlh = cmd_only(buf, BW_NL_CMD_GW);

	mnl_attr_put(nlh, BW_NL_ATTR_GW, sizeof(gw), gw);
	return nlh;
}

static const uint8_t rule_ip[4] = {10, 1, 0, 9};

static struct nlmsghdr *rule_short_quota(char *buf)
{
	struct nlmsghdr *nlh = cmd_only(buf, BW_NL_CMD_CLIENT);
	struct nlattr *clients = nest_start(nlh, BW_NL_ATTR_CLIENTS);
	struct nlattr *rule = nest_start(nlh, 1);

	mnl_attr_put_u8(nlh, BW_CLIENT_ATTR_TYPE, BW_MATCH_IP);
	mnl_attr_put(nlh, BW_CLIENT_ATTR_IP_START, sizeof(rule_ip), rule_ip);
	mnl_attr_put_u32(nlh, BW_CLIENT_ATTR_UP_QUOTA, 4);
	nest_end(nlh, rule);
	nest_end(nlh, clients);
	return nlh;
}

static struct nlmsghdr *rule_mac_no_nul(char *buf)
{
	struct nlmsghdr *nlh = cmd_only(buf, BW_NL_CMD_CLIENT);
	struct nlattr *clients = nest_start(nlh, BW_NL_ATTR_CLIENTS);
	struct nlattr *rule = nest_start(nlh, 1);

	mnl_attr_put_u8(nlh, BW_CLIENT_ATTR_TYPE, BW_MATCH_MAC);
	mnl_attr_put(nlh, BW_CLIENT_ATTR_MAC, 2, "ab");
	nest_end(nlh, rule);
	nest_end(nlh, clients);
	return nlh;
}

static struct nlmsghdr *client_no_clients(char *buf)
{
	return cmd_only(buf, BW_NL_CMD_CLIENT);
}

static struct nlmsghdr *client_empty_clients(char *buf)
{
	struct nlmsghdr *nlh = cmd_only(buf, BW_NL_CMD_CLIENT);

	nest_end(nlh, nest_start(nlh, BW_NL_ATTR_CLIENTS));
	return nlh;
}

static struct nlmsghdr *rule_type_0_container(char *buf)
{
	struct nlmsghdr *nlh = cmd_only(buf, BW_NL_CMD_CLIENT);
	struct nlattr *clients = nest_start(nlh, BW_NL_ATTR_CLIENTS);
	struct nlattr *rule = nest_start(nlh, 0);

	mnl_attr_put_u8(nlh, BW_CLIENT_ATTR_TYPE, BW_MATCH_IP);
	mnl_attr_put(nlh, BW_CLIENT_ATTR_IP_START, sizeof(rule_ip), rule_ip);
	nest_end(nlh, rule);
	nest_end(nlh, clients);
	return nlh;
}

static struct nlmsghdr *stop(char *buf) { return cmd_only(buf, BW_NL_CMD_STOP); }

static struct nlmsghdr *length_none(char *buf) { return cmd_only(buf, BW_NL_CMD_LENGTH); }

static struct nlmsghdr *length_of(char *buf, uint8_t length)
{
	struct nlmsghdr *nlh = cmd_only(buf, BW_NL_CMD_LENGTH);

	mnl_attr_put_u8(nlh, BW_NL_ATTR_LENGTH, length);
	return nlh;
}

static struct nlmsghdr *length_2(char *buf) { return length_of(buf, 2); }
static struct nlmsghdr *length_wire(char *buf) { return length_of(buf, BW_LENGTH_WIRE); }
static struct nlmsghdr *length_packet(char *buf) { return length_of(buf, BW_LENGTH_PACKET); }

static struct nlmsghdr *length_empty(char *buf)
{
	struct nlmsghdr *nlh = cmd_only(buf, BW_NL_CMD_LENGTH);

	mnl_attr_put(nlh, BW_NL_ATTR_LENGTH, 0, NULL);
	return nlh;
}

struct probe_case {
	const char *name;
	struct nlmsghdr *(*build)(char *buf);
	int expected; /* the acknowledgement's error: 0 or a negative errno */
	int replies;  /* messages before the acknowledgement */
};

/* In order: the gateway case clears whatever the earlier ones left. */
static const struct probe_case cases[] = {
	{"command 2 (no such op)", cmd_2, -EOPNOTSUPP, 0},
	{"command 3 (no such op)", cmd_3, -EOPNOTSUPP, 0},
	{"command 0 (no such op)", cmd_0, -EOPNOTSUPP, 0},
	{"command 19 (no such op)", cmd_19, -EOPNOTSUPP, 0},
	{"dump of reset (no dumpit)", dump_reset, -EOPNOTSUPP, 0},
	{"dump of records (no dumpit)", dump_records, -EOPNOTSUPP, 0},
	{"take with a 4-byte CURSOR", take_4_byte_cursor, -ERANGE, 0},
	{"restore with a 2-byte RECORDS nest", restore_2_bytes, -ERANGE, 0},
	{"records: one page", records, 0, 1},
	{"module: its state", module_state, 0, 1},
	{"addrs6: one page", addrs6, 0, 1},
	{"addrs6 with a 4-byte CURSOR", addrs6_4_byte_cursor, -ERANGE, 0},
	{"reapply with 1-byte attributes 9 10", reapply_untyped, 0, 0},
	{"gateway with a 4-byte GW", gw_4_bytes, -ERANGE, 0},
	{"start with a 3-byte IP", ip_3_bytes, -ERANGE, 0},
	{"client with a 2-byte CLIENTS nest", clients_2_bytes, -ERANGE, 0},
	{"start with 1-byte attributes 0 3 4 6 7 8 9 10 11 300", start_untyped, 0, 0},
	{"start with version 77", version_77, 0, 0},
	{"gateway with a 12-byte GW", gw_12_bytes, 0, 0},
	{"net add with a 4-byte GW", net_add_4_bytes, -ERANGE, 0},
	{"net add 10.2.0.0/16", net_add, 0, 0},
	{"net add 10.2.0.0/16 again", net_add, -EEXIST, 0},
	{"net list: one reply", net_list, 0, 1},
	{"net del 10.2.0.0/16", net_del, 0, 0},
	{"net del 10.2.0.0/16 again", net_del, -ENOENT, 0},
	{"client whose rule has a 4-byte UP_QUOTA", rule_short_quota, -EINVAL, 0},
	{"client whose rule has MAC \"ab\" without NUL", rule_mac_no_nul, -EINVAL, 0},
	{"client without CLIENTS", client_no_clients, -EINVAL, 0},
	{"client with an empty CLIENTS", client_empty_clients, 0, 0},
	{"client with a type-0 container of TYPE 2 and IP_START", rule_type_0_container, 0, 0},
	{"restore whose MAC has 5 bytes", restore_5_byte_mac, -EINVAL, 0},
	{"length without LENGTH", length_none, -EINVAL, 0},
	{"length with LENGTH 2", length_2, -EINVAL, 0},
	{"length with a 0-byte LENGTH", length_empty, -ERANGE, 0},
	{"length: the wire", length_wire, 0, 0},
	{"length: the packet", length_packet, 0, 0},
	{"stop", stop, 0, 0},
};

static const char *error_name(int error, char *buf, size_t size)
{
	if (!error)
		return "0";
	snprintf(buf, size, "-%d (%s)", -error, strerror(-error));
	return buf;
}

int main(void)
{
	struct timeval timeout = {10, 0};
	size_t i, n = sizeof(cases) / sizeof(cases[0]);
	int mismatches = 0;

	sock = mnl_socket_open(NETLINK_GENERIC);
	if (!sock || mnl_socket_bind(sock, 0, MNL_SOCKET_AUTOPID) < 0) {
		perror("policy-probe: netlink socket");
		return 2;
	}
	portid = mnl_socket_get_portid(sock);
	if (setsockopt(mnl_socket_get_fd(sock), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) < 0) {
		perror("policy-probe: SO_RCVTIMEO");
		return 2;
	}
	seq = (unsigned int)time(NULL);
	if (resolve_family() < 0)
		return 2;
	printf("family %s: id %u\n", BW_NL_FAMILY_NAME, family_id);

	for (i = 0; i < n; i++) {
		char buf[MNL_SOCKET_BUFFER_SIZE];
		char got_text[64], want_text[64];
		struct nlmsghdr *nlh;
		int error = 0, others = 0;
		int matched;

		memset(buf, 0, sizeof(buf));
		nlh = cases[i].build(buf);
		if (transact(nlh, &error, &others) < 0) {
			printf("case %zu %s: no acknowledgement: MISMATCH\n", i + 1, cases[i].name);
			mismatches++;
			continue;
		}
		matched = error == cases[i].expected && others == cases[i].replies;
		printf("case %zu %s: got %s, expected %s, %d of %d replies: %s\n", i + 1, cases[i].name,
		       error_name(error, got_text, sizeof(got_text)),
		       error_name(cases[i].expected, want_text, sizeof(want_text)), others,
		       cases[i].replies, matched ? "ok" : "MISMATCH");
		if (!matched)
			mismatches++;
	}
	mnl_socket_close(sock);
	printf("%d of %zu cases mismatched\n", mismatches, n);
	return mismatches ? 1 : 0;
}
