/* The control protocol of the generic netlink family "bandwidth": command,
 * event and attribute numbers.  Shared by the module and the manager tools,
 * so it holds constants only. */
#ifndef BANDWIDTH_CONTROL_PROTOCOL_H
#define BANDWIDTH_CONTROL_PROTOCOL_H

#define BW_NL_FAMILY_NAME "bandwidth"
#define BW_NL_FAMILY_VERSION 1
#define BW_NL_GROUP_NAME "bwevents"

/* The command byte of the generic netlink header. */
enum {
	BW_NL_CMD_GW = 1,         /* set the LAN subnet, clearing all state first */
	BW_NL_EVT_OVER_QUOTA = 2, /* event: a client went over one of its quotas */
	BW_NL_EVT_RELEASE = 3,    /* event: an over-quota client was released */
	BW_NL_CMD_RESET = 4,      /* zero every client's counters */
	BW_NL_CMD_STOP = 5,       /* drop every rule and every quota */
	BW_NL_CMD_START = 6,      /* switch accounting on */
	BW_NL_CMD_CLIENT = 7,     /* add quota rules */
};

/* Top-level attributes. */
enum {
	BW_NL_ATTR_GW = 1,      /* u64: network address bytes, then netmask bytes */
	BW_NL_ATTR_IP = 2,      /* 4 bytes, network order */
	BW_NL_ATTR_CLIENTS = 5, /* nest of rule containers */
	BW_NL_ATTR_ID = 7,      /* u32, host order */
	BW_NL_ATTR_MAC = 9,     /* "xx:xx:xx:xx:xx:xx" and its NUL */
	BW_NL_ATTR_MAX = 10,
};

/* Attributes inside one rule container. */
enum {
	BW_CLIENT_ATTR_IP_START = 1,   /* 4 bytes, network order */
	BW_CLIENT_ATTR_IP_END = 2,     /* 4 bytes, network order */
	BW_CLIENT_ATTR_UP_QUOTA = 3,   /* u64 KiB, host order */
	BW_CLIENT_ATTR_DOWN_QUOTA = 4, /* u64 KiB, host order */
	BW_CLIENT_ATTR_MAC = 5,        /* NUL-terminated "xx:xx:xx:xx:xx:xx" */
	BW_CLIENT_ATTR_TYPE = 6,       /* u8 match type */
	BW_CLIENT_ATTR_PARSE_MAX = 7,
};

/* Match types of a rule. */
enum {
	BW_MATCH_TYPE_MAC = 1,
	BW_MATCH_TYPE_IP = 2,
	BW_MATCH_TYPE_RANGE = 3,
};

#endif
