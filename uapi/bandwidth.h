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
#ifndef BANDWIDTH_UAPI_BANDWIDTH_H
#define BANDWIDTH_UAPI_BANDWIDTH_H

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
	BW_NL_CMD_RECORDS = 8,    /* read one page of records */
	BW_NL_CMD_TAKE = 9,       /* read and zero one page of records' counters */
	BW_NL_CMD_RESTORE = 10,   /* give clients back their usage */
	BW_NL_CMD_REAPPLY = 11,   /* give every record the quotas of today's rules */
	BW_NL_CMD_MODULE = 12,    /* read the module's own state */
	BW_NL_CMD_LENGTH = 13,    /* choose how a packet's length is counted */
	BW_NL_CMD_NET_ADD = 14,   /* add one LAN network beside the others */
	BW_NL_CMD_NET_DEL = 15,   /* remove one LAN network, keeping every record */
	BW_NL_CMD_NET_LIST = 16,  /* read the LAN networks */
	BW_NL_CMD_IPV6 = 17,      /* count IPv6 per device, or stop counting it */
	BW_NL_CMD_ADDRS6 = 18,    /* read one page of learned IPv6 addresses */
};

/* Top-level attributes. */
enum bw_nl_attribute {
	BW_NL_ATTR_GW = 1,      /* u64: network address bytes, then netmask bytes */
	BW_NL_ATTR_IP = 2,      /* 4 bytes, network order */
	BW_NL_ATTR_RECORDS = 3, /* nest of record containers (commands 8 to 10) */
	BW_NL_ATTR_CURSOR = 4,  /* u64: where a page of records starts */
	BW_NL_ATTR_CLIENTS = 5, /* nest of rule containers */
	BW_NL_ATTR_MODULE = 6,  /* nest of module attributes (command 12) */
	BW_NL_ATTR_ID = 7,      /* u32, host order */
	BW_NL_ATTR_MAC = 9,     /* BW_MAC_FORMAT text and its NUL */
	BW_NL_ATTR_LENGTH = 11, /* u8: enum bw_length (command 13) */
	BW_NL_ATTR_IPV6_LAN = 17, /* u32: the LAN's interface index; 0: off (command 17) */
	BW_NL_ATTR_ADDRS6 = 18,   /* nest of address containers (command 18) */
	BW_NL_ATTR_MAX = 18,
};

/* How a packet's length is counted.  Where the kernel aggregates (GRO on
 * receive, GSO/TSO on send), one packet at the forward hook stands for
 * several that cross the wire, each with its own network and transport
 * headers. */
enum bw_length {
	BW_LENGTH_PACKET = 0, /* the packet as the hook sees it (skb->len); after each load */
	BW_LENGTH_WIRE = 1,   /* an aggregate counts as the IPv4 packets it stands for */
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

/* Attributes inside one record container of BW_NL_ATTR_RECORDS.  A
 * container's own type number is not looked at.  Byte counts, quotas and
 * times are host order. */
enum bw_record_attribute {
	BW_RECORD_ATTR_IP = 1,         /* 4 bytes, network order */
	BW_RECORD_ATTR_MAC = 2,        /* 6 raw bytes */
	BW_RECORD_ATTR_DOWN_BYTES = 3, /* u64 */
	BW_RECORD_ATTR_UP_BYTES = 4,   /* u64 */
	BW_RECORD_ATTR_DOWN_LIMIT = 5, /* u64 bytes; 0 means no quota */
	BW_RECORD_ATTR_UP_LIMIT = 6,   /* u64 bytes; 0 means no quota */
	BW_RECORD_ATTR_LAST_SEEN = 7,  /* s64 wall-clock seconds; 0 after a reset */
	BW_RECORD_ATTR_ID = 8,         /* u32; 0 means none */
	BW_RECORD_ATTR_OVER_QUOTA = 9, /* u8: 1 while marked */
	BW_RECORD_ATTR_STORE = 10,     /* u8: enum bw_record_store */
	BW_RECORD_ATTR_DOWN6_BYTES = 11, /* u64: the IPv6 part of BW_RECORD_ATTR_DOWN_BYTES */
	BW_RECORD_ATTR_UP6_BYTES = 12,   /* u64: the IPv6 part of BW_RECORD_ATTR_UP_BYTES */
	BW_RECORD_ATTR_MAX = 12,
};

/* Where a record lives. */
enum bw_record_store {
	BW_STORE_SLOT = 1, /* the slot of its address's last octet */
	BW_STORE_TREE = 2, /* the overflow tree: another address owns its slot */
	BW_STORE_DEVICE = 3, /* a device seen over IPv6 only, keyed by its MAC */
};

/* Attributes inside one address container of BW_NL_ATTR_ADDRS6.  A
 * container's own type number is not looked at. */
enum bw_addr6_attribute {
	BW_ADDR6_ATTR_ADDR = 1,  /* 16 bytes, network order */
	BW_ADDR6_ATTR_MAC = 2,   /* 6 raw bytes: the device that uploads from it */
	BW_ADDR6_ATTR_IP = 3,    /* 4 bytes, network order: the IPv4 address of the
	                          * record its bytes go to; 0.0.0.0 for a device record */
	BW_ADDR6_ATTR_STORE = 4, /* u8: enum bw_record_store of that record */
	BW_ADDR6_ATTR_IDLE = 5,  /* u32 seconds since its latest upload */
	BW_ADDR6_ATTR_MAX = 5,
};

/* Attributes inside BW_NL_ATTR_MODULE. */
enum bw_module_attribute {
	BW_MODULE_ATTR_SUBNET = 1,   /* u64 in the payload form of BW_NL_ATTR_GW; absent: none */
	BW_MODULE_ATTR_STARTED = 2,  /* u8: 1 once the start command has run */
	BW_MODULE_ATTR_RULES = 3,    /* u32: quota rules installed */
	BW_MODULE_ATTR_INSTANCE = 4, /* u64: drawn at each load, never 0 */
	BW_MODULE_ATTR_LENGTH = 5,   /* u8: enum bw_length */
	BW_MODULE_ATTR_IPV6_LAN = 6, /* u32: the IPv6 LAN's interface index; 0: IPv6 not counted */
	BW_MODULE_ATTR_IPV6_UNATTRIBUTED_DOWN = 7, /* u64: IPv6 bytes to no learned address */
	BW_MODULE_ATTR_IPV6_UNATTRIBUTED_UP = 8,   /* u64: IPv6 bytes from no known device */
	BW_MODULE_ATTR_IPV6_DEVICES = 9,           /* u32: devices seen over IPv6 */
	BW_MODULE_ATTR_MAX = 9,
};

/*
 * Commands 8 to 13, for a manager that keeps usage across periods and module
 * reloads.  Every one is refused to a sender without CAP_NET_ADMIN, asks for
 * no dump, and answers with at most one reply message before its
 * acknowledgement: a generic netlink message of the family with the
 * request's command byte, sequence number and the sender's port id, which
 * fits in NLMSG_GOODSIZE.  Their top-level attributes are checked against a
 * policy of their own: BW_NL_ATTR_GW NLA_U64, BW_NL_ATTR_IP NLA_U32,
 * BW_NL_ATTR_RECORDS NLA_NESTED, BW_NL_ATTR_CURSOR NLA_U64,
 * BW_NL_ATTR_CLIENTS NLA_NESTED, BW_NL_ATTR_LENGTH NLA_U8; the others pass
 * unread.
 *
 * Paging (commands 8 and 9).  The records are visited in one order: the
 * slots by index, then the tree in ascending address word.  A request
 * without BW_NL_ATTR_CURSOR starts at the first record; a reply that
 * stopped early carries BW_NL_ATTR_CURSOR, to be sent unchanged in the
 * request for the next page, and the last page carries none.  A cursor is a
 * position, not a snapshot: a record created behind it during a walk is met
 * by the next walk.  A cursor past the end gives an empty last page.
 *
 * BW_NL_CMD_RECORDS (8).  Request: BW_NL_ATTR_CURSOR, optional.  Reply:
 * BW_NL_ATTR_RECORDS holding one container per record of the page (absent
 * when the page is empty), each with every attribute of enum
 * bw_record_attribute; BW_NL_ATTR_CURSOR when more follow.  Every record
 * with an address is listed, also those the status file leaves out.  Each
 * field is read atomically; the tree's part of a page is read under the
 * tree's lock.
 *
 * BW_NL_CMD_TAKE (9).  As command 8, but each record's two byte counters
 * are exchanged for 0, each in one atomic step, so that a packet's bytes
 * are either in this reply or still in the record, never in both and never
 * lost; and its mark is cleared.  The containers carry the bytes taken and
 * the mark as it was before.  A record whose mark this clears is sent a
 * release event (BW_NL_EVT_RELEASE) after the clearing, so that a listener
 * sees every mark change; the record's quotas, id and last_seen stay.
 *
 * BW_NL_CMD_RESTORE (10).  Request: BW_NL_ATTR_RECORDS, each container with
 * BW_RECORD_ATTR_IP and BW_RECORD_ATTR_MAC (exactly 6 bytes), and
 * optionally BW_RECORD_ATTR_DOWN_BYTES and BW_RECORD_ATTR_UP_BYTES (u64,
 * absent: 0); other record attributes pass unread.  For each container in
 * order: the client must lie in the subnet; its record is created when it
 * has none, as its first upload would create it (its slot when free,
 * otherwise the tree; quotas and an id from the rule that covers the
 * address and the given MAC; last_seen now), the bytes are added to its
 * counters, and the quota check runs (an over-quota event when the usage
 * is past a quota).  An existing record keeps its MAC, quotas, id and
 * last_seen.  No reply message.  Errors: -EINVAL without
 * BW_NL_ATTR_RECORDS, for a container that breaks the record policy
 * (BW_RECORD_ATTR_IP NLA_U32, BW_RECORD_ATTR_DOWN_BYTES and
 * BW_RECORD_ATTR_UP_BYTES NLA_U64), lacks the address or the MAC, or names
 * an address outside the subnet (or no subnet is set); -ENOMEM when a tree
 * record cannot be allocated.  The first failing container ends the
 * command: the containers before it stay restored.
 *
 * BW_NL_CMD_REAPPLY (11).  No attributes, no reply message.  Every record
 * takes the quotas of the rule that covers it now (0 and 0 when none does);
 * counters, id, MAC and last_seen stay.  Then a marked record that is over
 * neither new quota is released with a release event, and an unmarked one
 * runs the quota check (an over-quota event when past a new quota).
 *
 * BW_NL_CMD_MODULE (12).  No attributes.  Reply: BW_NL_ATTR_MODULE with
 * every attribute of enum bw_module_attribute (the subnet only when one is
 * set).  The instance tells a manager that restarts whether the module it
 * finds is the one it left (same value) or a new load.
 *
 * BW_NL_CMD_LENGTH (13).  Request: BW_NL_ATTR_LENGTH.  No reply message.
 * From the next packet on, lengths are counted as it says: with
 * BW_LENGTH_WIRE an aggregated packet is charged its length plus one
 * network and transport header for each further segment of the count the
 * kernel keeps, which is what its segments' IPv4 lengths add up to.  The
 * choice holds until the next command 13 or unload; the gateway, stop and
 * reset commands leave it.  Errors: -EINVAL without BW_NL_ATTR_LENGTH or
 * with a value outside enum bw_length.
 *
 * BW_NL_CMD_IPV6 (17).  Request: BW_NL_ATTR_IPV6_LAN.  No reply message.
 * While the index is not 0, forwarded IPv6 packets are counted per device:
 * a packet that came in through that interface is an upload of the device
 * with its Ethernet source, one that goes out through it a download.  The
 * LAN is named by interface, not by prefix, so that a new delegated prefix
 * is counted from its first packet without the manager.  A device's bytes
 * go to the record whose MAC is the device's (its IPv4 record, so that its
 * quotas hold IPv4 and IPv6 together), found when the device is first seen
 * and looked for again once a minute while it has none; until then to a
 * device record of its own (BW_STORE_DEVICE, BW_RECORD_ATTR_IP 0.0.0.0,
 * quotas and id from a MAC rule), which stays with the bytes it counted.
 * A download is charged through the source addresses of the device's
 * uploads, each learned at its first upload and forgotten after
 * BW_IPV6_ADDRESS_IDLE seconds without one; the table of addresses and that
 * of devices have fixed sizes (BW_IPV6_ADDRESSES, BW_IPV6_DEVICES), and a
 * full window of addresses gives way to its least recently used one.  Bytes
 * that reach no device (a download to an address not learned, an upload
 * without an Ethernet source or with the device table full) are added to
 * the module's unattributed counters (command 12), never dropped.  Every
 * record then carries BW_RECORD_ATTR_DOWN6_BYTES and
 * BW_RECORD_ATTR_UP6_BYTES in commands 8 and 9 (taken with the record by
 * command 9), and device records follow the tree in the walk: cursors from
 * BW_PAGE_CURSOR_DEVICE.  Events of a device record carry no BW_NL_ATTR_IP,
 * only BW_NL_ATTR_ID (when it has one) and BW_NL_ATTR_MAC.  Command 10 with
 * BW_RECORD_ATTR_IP 0.0.0.0 restores a device record while IPv6 is counted
 * (keyed by the MAC: made as its first upload would make it, or added to);
 * for an IPv4 record, BW_RECORD_ATTR_DOWN6_BYTES and BW_RECORD_ATTR_UP6_BYTES
 * (u64, absent: 0) give back the IPv6 part of the bytes restored: while IPv6
 * is counted, a device with the record's MAC not seen since the load is
 * made then, charging that record, so that the part stays with it.  A part
 * larger than its total is refused with -EINVAL before anything changes.
 * The status file lists IPv4 records only.  The gateway command forgets
 * devices and addresses and keeps the interface; 0 stops counting IPv6 and
 * keeps the records.  Errors: -EINVAL without BW_NL_ATTR_IPV6_LAN.
 *
 * BW_NL_CMD_ADDRS6 (18).  Same framing and top-level policy as commands 8
 * to 12.  Request: BW_NL_ATTR_CURSOR, optional.  Reply:
 * BW_NL_ATTR_ADDRS6 holding one container per learned address of the page
 * that still answers (uploaded within BW_IPV6_ADDRESS_IDLE seconds), with
 * every attribute of enum bw_addr6_attribute (a nest without containers
 * when the page has none); BW_NL_ATTR_CURSOR when more follow, paged as
 * commands 8 and 9.
 * The cursor is an entry of the table of BW_IPV6_ADDRESSES addresses, which
 * the walk visits by index: an address learned or moved during a walk may
 * be met twice or not at all, and an address whose entry is changed while
 * it is read is read again, so that each container is one entry as it was
 * at one moment.  While IPv6 is not counted the list is empty.  Errors:
 * -ERANGE for a cursor shorter than 8 bytes.
 */
/*
 * Commands 14 to 16: several LAN networks at once, for a router with a
 * guest or an IoT network beside the home LAN.  Same framing as commands 8
 * to 12 and the same top-level policy.  A network travels in the payload
 * form of BW_NL_ATTR_GW; it must be a CIDR network (a netmask of leading
 * ones, no address bit outside it).  A client is counted when its address
 * lies in any network.  A packet whose source lies in some network is
 * upload of its source; otherwise one whose destination lies in some
 * network is download of its destination: one charge per packet, also
 * between two networks.  The gateway command keeps its meaning: it clears
 * all state and leaves its one network.
 *
 * BW_NL_CMD_NET_ADD (14).  Request: BW_NL_ATTR_GW.  The network is added
 * after the others; records, rules and counting stay as they are.  No reply
 * message.  Errors: -EINVAL without BW_NL_ATTR_GW or for a network that is
 * not a CIDR network; -EEXIST when it overlaps a network already there;
 * -ENOSPC when BW_NET_MAX networks are there; -ENOMEM.
 *
 * BW_NL_CMD_NET_DEL (15).  Request: BW_NL_ATTR_GW, exactly as listed.  The
 * network stops counting; its clients' records stay, with their counters,
 * until all state is cleared (the records command and the status file go
 * on showing them, and they count again if the network comes back).  No
 * reply message.  Errors: -EINVAL without BW_NL_ATTR_GW; -ENOENT when no
 * such network is there; -ENOMEM.
 *
 * BW_NL_CMD_NET_LIST (16).  No attributes.  Reply: one BW_NL_ATTR_GW per
 * network, in the order the packet path tests them (none when no network
 * is set).  BW_MODULE_ATTR_SUBNET of command 12 is the first of them.
 */
#define BW_NET_MAX 8

#define BW_IPV6_DEVICES 256
#define BW_IPV6_ADDRESSES 1024
#define BW_IPV6_ADDRESS_IDLE 1200
#define BW_PAGE_CURSOR_DEVICE (256ULL + 0x100000000ULL) /* + the device's index */
#define BW_PAGE_CURSOR_TREE 256ULL /* cursors from here on: the tree, key = cursor - 256 */

/* How a rule selects its clients. */
enum bw_match_type {
	BW_MATCH_MAC = 1,   /* by link-layer address */
	BW_MATCH_IP = 2,    /* by one IPv4 address */
	BW_MATCH_RANGE = 3, /* by an IPv4 range, ends included */
	/* By a CIDR network: BW_CLIENT_ATTR_IP_START the network address,
	 * BW_CLIENT_ATTR_IP_END its netmask, both network order, tested as
	 * (address & netmask) == network.  Ranks after the ranges.  The client
	 * command refuses, with -EINVAL, one without both or whose netmask is
	 * not leading ones or whose address has a bit outside it. */
	BW_MATCH_SUBNET = 4,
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
