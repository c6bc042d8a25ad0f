/*
 * The control protocol of the generic netlink family "bandwidth": names,
 * command, event and attribute numbers, payload forms and sizes.
 *
 * The one source of these numbers for the module and for every manager: it
 * holds constants only and includes nothing, so a freestanding kernel build
 * and a user-space program include it alike (the kernel's uapi headers are
 * the model).  Commands 1, 4, 5, 6 and 7 and events 2 and 3 are a stable
 * interface that other managers speak: never renumber or change them.
 */
#ifndef BANDWIDTH_CONTROL_PROTOCOL_H
#define BANDWIDTH_CONTROL_PROTOCOL_H

#define BW_NL_FAMILY_NAME "bandwidth"
#define BW_NL_FAMILY_VERSION 1
#define BW_NL_GROUP_NAME "bwevents"

/* The command byte of the generic netlink header.  Every command is refused
 * to a sender without CAP_NET_ADMIN. */
enum bw_nl_command {
	BW_NL_CMD_GW = 1,         /* set the LAN subnet, clearing all state first */
	BW_NL_EVT_OVER_QUOTA = 2, /* event: a client went over one of its quotas */
	BW_NL_EVT_RELEASE = 3,    /* event: an over-quota client was released */
	BW_NL_CMD_RESET = 4,      /* zero every client's counters */
	BW_NL_CMD_STOP = 5,       /* drop every rule and every quota */
	BW_NL_CMD_START = 6,      /* switch accounting on */
	BW_NL_CMD_CLIENT = 7,     /* add quota rules */
};

/* Top-level attributes. */
enum bw_nl_attribute {
	BW_NL_ATTR_GW = 1,      /* u64: network address bytes, then netmask bytes */
	BW_NL_ATTR_IP = 2,      /* 4 bytes, network order */
	BW_NL_ATTR_CLIENTS = 5, /* nest of rule containers */
	BW_NL_ATTR_ID = 7,      /* u32, host order */
	BW_NL_ATTR_MAC = 9,     /* BW_MAC_FORMAT text and its NUL */
	BW_NL_ATTR_MAX = 10,
};

/* Attributes inside one rule container of BW_NL_ATTR_CLIENTS.  A container's
 * own type number is not looked at. */
enum bw_client_attribute {
	BW_CLIENT_ATTR_IP_START = 1,   /* 4 bytes, network order */
	BW_CLIENT_ATTR_IP_END = 2,     /* 4 bytes, network order */
	BW_CLIENT_ATTR_UP_QUOTA = 3,   /* u64 KiB, host order */
	BW_CLIENT_ATTR_DOWN_QUOTA = 4, /* u64 KiB, host order */
	BW_CLIENT_ATTR_MAC = 5,        /* NUL-terminated BW_MAC_FORMAT text */
	BW_CLIENT_ATTR_TYPE = 6,       /* u8: enum bw_match_type */
	BW_CLIENT_ATTR_PARSE_MAX = 7,  /* a container is parsed up to this type */
};

/* How a rule selects its clients. */
enum bw_match_type {
	BW_MATCH_MAC = 1,   /* by link-layer address */
	BW_MATCH_IP = 2,    /* by one IPv4 address */
	BW_MATCH_RANGE = 3, /* by an IPv4 range, ends included */
};

/* A link-layer address as text: two lower-case hex digits per byte, colons
 * between; BW_MAC_TEXT_SIZE bytes with its NUL. */
#define BW_MAC_FORMAT "%02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx"
#define BW_MAC_TEXT_SIZE 18

/* Quotas travel in KiB.  A direction given no quota attribute gets
 * BW_QUOTA_DEFAULT_BYTES; a quota of 0 means none.  From BW_QUOTA_KIB_LIMIT
 * KiB on, the bytes no longer fit 64 bits. */
#define BW_QUOTA_UNIT 1024
#define BW_QUOTA_DEFAULT_BYTES 1048576ULL
#define BW_QUOTA_KIB_LIMIT (1ULL << 54)

/* One request is kept within a page, the most the kernel's generic netlink
 * receive path is sure to take in one buffer. */
#define BW_NL_MESSAGE_LIMIT 4096

/* The status file at the top of the proc tree.  A line of its report is
 * BW_STATUS_LINE_FORMAT; a write carries at most BW_RESET_WRITE_MAX bytes of
 * BW_RESET_REQUEST_FORMAT tokens separated by spaces. */
#define BW_STATUS_FILE_NAME "bandwidth"
#define BW_STATUS_LINE_FORMAT "%u.%u.%u.%u " BW_MAC_FORMAT " %llu %llu,%d\n"
#define BW_RESET_REQUEST_FORMAT BW_MAC_FORMAT "=%hhu.%hhu.%hhu.%hhu"
#define BW_RESET_WRITE_MAX 127

#endif
