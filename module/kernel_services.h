/*
 * The kernel services the module uses, and nothing else of the kernel.
 *
 * The module's own code (core/, control/, status/, module/main.cpp) includes
 * this header and no other header of any platform.  Two platforms implement
 * it: module/host, an emulation in ordinary user-space C++ on which tests,
 * fuzzers, benchmarks and bwsim run, and module/linux, thin glue over the
 * real kernel API.  Every service keeps the semantics of the kernel call it is
 * named after; a comment says so where a detail matters to the module.
 *
 * The module's tables (hook record, family, commands, policies, groups, file
 * operations) are described here in the module's own terms; each platform
 * turns them into its own at registration.
 *
 * Plain C, so that the Linux glue can include it as well.
 */
#ifndef BANDWIDTH_MODULE_KERNEL_SERVICES_H
#define BANDWIDTH_MODULE_KERNEL_SERVICES_H

#ifdef __cplusplus
extern "C" {
#endif

typedef __INT8_TYPE__ ks_s8;
typedef __UINT8_TYPE__ ks_u8;
typedef __UINT16_TYPE__ ks_u16;
typedef __UINT32_TYPE__ ks_u32;
typedef __UINT64_TYPE__ ks_u64;
typedef __INT64_TYPE__ ks_s64;
typedef __SIZE_TYPE__ ks_size_t;
typedef __PTRDIFF_TYPE__ ks_ssize_t;

/*
 * Error numbers, as the Linux ABI of the target defines them (MIPS differs
 * from the generic table).  The Linux glue checks them against the kernel's.
 */
#define KS_EPERM 1
#define KS_ENOENT 2
#define KS_ESRCH 3
#define KS_ENOMEM 12
#define KS_EACCES 13
#define KS_EFAULT 14
#define KS_EEXIST 17
#define KS_EINVAL 22
#define KS_ENOSPC 28
#define KS_ERANGE 34
#if defined(__mips__)
#define KS_EMSGSIZE 97
#define KS_EOPNOTSUPP 122
#else
#define KS_EMSGSIZE 90
#define KS_EOPNOTSUPP 95
#endif

enum ks_gfp {
	KS_GFP_KERNEL = 0, /* process context: may sleep */
	KS_GFP_ATOMIC = 1, /* softirq context or under a spin lock: never sleeps */
};

/* ---- memory: the slab allocator -------------------------------------- */

/* Returns none on failure.  Every object the module allocates is small. */
void *ks_kmalloc(ks_size_t size, enum ks_gfp gfp);
void ks_kfree(const void *ptr);

/* kvmalloc with GFP_KERNEL: a large table, physically contiguous or not.
 * Process context only; none on failure. */
void *ks_kvmalloc(ks_size_t size);
void ks_kvfree(const void *ptr);

/* ---- clock and log ---------------------------------------------------- */

/* Wall-clock time in whole seconds (the seconds of do_gettimeofday). */
ks_s64 ks_wall_seconds(void);

/* get_random_u64: 64 bits from the kernel's random pool. */
ks_u64 ks_get_random_u64(void);

/* The kernel log; lines carry no level prefix. */
int ks_printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* ---- strings: the kernel's versions ----------------------------------- */

/* The kernel's vsscanf: numeric conversions skip leading white space and
 * stop at the first character that does not fit; the hh modifier works. */
int ks_sscanf(const char *str, const char *fmt, ...) __attribute__((format(scanf, 2, 3)));
int ks_snprintf(char *buf, ks_size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
ks_size_t ks_strlen(const char *s);
ks_size_t ks_strspn(const char *s, const char *accept);
char *ks_strpbrk(const char *s, const char *accept);

/* Small fixed-size copies and compares are left to the compiler; both
 * platforms provide the symbols should it emit a call. */
#define ks_memcpy __builtin_memcpy
#define ks_memset __builtin_memset
#define ks_memcmp __builtin_memcmp

/* ---- synchronisation -------------------------------------------------- */

/* A reader/writer spin lock.  The module has exactly one, statically
 * initialised by the platform.  The _bh forms keep bottom halves off on the
 * holder's processor while it holds the lock; readers share, a writer
 * excludes all. */
struct ks_rwlock;
extern struct ks_rwlock ks_module_rwlock;
void ks_read_lock_bh(struct ks_rwlock *lock);
void ks_read_unlock_bh(struct ks_rwlock *lock);
void ks_write_lock_bh(struct ks_rwlock *lock);
void ks_write_unlock_bh(struct ks_rwlock *lock);
/* lockdep_assert_held and lockdep_assert_held_write: state a lock contract
 * in code.  The kernel checks it when lockdep is on; the host platform always
 * checks it and aborts the test when the caller does not hold the lock (in
 * the given mode). */
void ks_lockdep_assert_held(const struct ks_rwlock *lock);
void ks_lockdep_assert_held_write(const struct ks_rwlock *lock);

/* Read-copy-update.  Read sides nest and never sleep; the forward hook
 * always runs inside one.  ks_synchronize_rcu sleeps until every read side
 * that began before it has ended (process context only).  Pointers are
 * published and read with the compiler's release/acquire atomics. */
void ks_rcu_read_lock(void);
void ks_rcu_read_unlock(void);
void ks_synchronize_rcu(void);

/* 64-bit atomics, for targets whose compiler cannot do 8-byte atomics
 * without a library (32-bit MIPS).  Where __atomic_always_lock_free(8, 0)
 * holds, the module uses the compiler's builtins and never calls these. */
ks_u64 ks_atomic64_read(const ks_u64 *v);
void ks_atomic64_set(ks_u64 *v, ks_u64 value);
ks_u64 ks_atomic64_add_return(ks_u64 *v, ks_u64 delta);
ks_u64 ks_atomic64_cmpxchg(ks_u64 *v, ks_u64 expected, ks_u64 desired);

/* ---- red-black trees -------------------------------------------------- */

/* The kernel's struct rb_node, field for field. */
struct ks_rb_node {
	unsigned long rb_parent_color;
	struct ks_rb_node *rb_right;
	struct ks_rb_node *rb_left;
} __attribute__((aligned(sizeof(long))));

struct ks_rb_root {
	struct ks_rb_node *rb_node;
};

/* In-order walk: none after the last node, and none in an empty tree. */
struct ks_rb_node *ks_rb_first(const struct ks_rb_root *root);
struct ks_rb_node *ks_rb_next(const struct ks_rb_node *node);
void ks_rb_insert_color(struct ks_rb_node *node, struct ks_rb_root *root);
void ks_rb_erase(struct ks_rb_node *node, struct ks_rb_root *root);

/* rb_link_node: make node a leaf child of parent at *link. */
static inline void ks_rb_link_node(struct ks_rb_node *node, struct ks_rb_node *parent,
				   struct ks_rb_node **link)
{
	node->rb_parent_color = (unsigned long)parent;
	node->rb_left = node->rb_right = 0;
	*link = node;
}

/* ---- netfilter and the packet buffer ---------------------------------- */

#define KS_NFPROTO_IPV4 2
#define KS_NFPROTO_IPV6 10
#define KS_NF_INET_FORWARD 2
#define KS_NF_DROP 0
#define KS_NF_ACCEPT 1
#define KS_NF_IP_PRI_LAST 2147483647

/* The forward hook, and what it is given of a packet.  The platform reads
 * them from its packet buffer and its clock before the call and hands them
 * over in registers, so that the hook needs no call back into the platform
 * and no memory of the platform's on the packet path:
 *   network      the network header
 *   linear       how many bytes are readable from it
 *   len          skb->len: the network header and all after it
 *   link_source  the Ethernet source address of the frame the packet
 *                arrived in: the 6 bytes at offset 6 of its link-layer
 *                header; none when the kernel recorded no link-layer header
 *                of at least 14 bytes (tun, ppp)
 *   now          the wall clock's whole seconds (ks_wall_seconds)
 *   segment_headers  for an aggregate (GRO/GSO: skb_is_gso), the bytes that
 *                its segmentation adds: (gso_segs - 1) times one segment's
 *                network and transport headers, so that len plus it is the
 *                sum of the segments' IPv4 lengths; 0 for any other packet */
typedef unsigned int (*ks_nf_hookfn)(const ks_u8 *network, unsigned int linear, unsigned int len,
				     const ks_u8 *link_source, ks_s64 now, unsigned int segment_headers);

/* The hook record.  While the byte `active` points at is 0, the platform
 * accepts the packet without calling the hook (none: always call it).
 * `platform` belongs to the platform once registered. */
struct ks_nf_hook_ops {
	ks_nf_hookfn hook;
	int pf;
	unsigned int hooknum;
	int priority;
	const void *active;
	void *platform;
};

/* Hooks of one point run in ascending priority; a packet that a hook drops
 * reaches no later hook.  The hook runs inside an RCU read side with bottom
 * halves off, which it need not take again.  Unregistration returns only
 * when no call of the hook runs. */
int ks_nf_register_hook(struct ks_nf_hook_ops *ops);
void ks_nf_unregister_hook(struct ks_nf_hook_ops *ops);

/* A hook that is also told the interfaces: the index of the device the
 * packet came in through and of the one it goes out through (0: none).
 * Its record, registration and chain are those of ks_nf_hook_ops: both
 * kinds share one chain per point, ordered by priority. */
typedef unsigned int (*ks_nf_dev_hookfn)(const ks_u8 *network, unsigned int linear, unsigned int len,
					 const ks_u8 *link_source, ks_s64 now, unsigned int segment_headers,
					 int in_ifindex, int out_ifindex);

struct ks_nf_dev_hook_ops {
	ks_nf_dev_hookfn hook;
	int pf;
	unsigned int hooknum;
	int priority;
	const void *active;
	void *platform;
};

int ks_nf_register_dev_hook(struct ks_nf_dev_hook_ops *ops);
void ks_nf_unregister_dev_hook(struct ks_nf_dev_hook_ops *ops);

/* ---- netlink attributes: the wire format ------------------------------ */

/* struct nlattr, the same on every platform. */
struct ks_nlattr {
	ks_u16 nla_len; /* header and payload, without padding */
	ks_u16 nla_type;
};

#define KS_NLA_ALIGNTO 4
#define KS_NLA_ALIGN(len) (((len) + KS_NLA_ALIGNTO - 1) & ~(KS_NLA_ALIGNTO - 1))
#define KS_NLA_HDRLEN ((int)KS_NLA_ALIGN(sizeof(struct ks_nlattr)))

static inline const void *ks_nla_data(const struct ks_nlattr *nla)
{
	return (const char *)nla + KS_NLA_HDRLEN;
}

static inline int ks_nla_len(const struct ks_nlattr *nla)
{
	return (int)nla->nla_len - KS_NLA_HDRLEN;
}

/* nla_ok and nla_next, which nla_for_each_nested walks with. */
static inline int ks_nla_ok(const struct ks_nlattr *nla, int remaining)
{
	return remaining >= (int)sizeof(*nla) && nla->nla_len >= sizeof(*nla) &&
	       nla->nla_len <= remaining;
}

static inline const struct ks_nlattr *ks_nla_next(const struct ks_nlattr *nla, int *remaining)
{
	int totlen = KS_NLA_ALIGN(nla->nla_len);
	*remaining -= totlen;
	return (const struct ks_nlattr *)((const char *)nla + totlen);
}

/* Attribute types of a policy, in the module's own numbering; each
 * platform maps them onto its kernel's. */
enum ks_nla_type {
	KS_NLA_UNSPEC = 0, /* no type: any payload passes */
	KS_NLA_U8,
	KS_NLA_U16,
	KS_NLA_U32,
	KS_NLA_U64,
	KS_NLA_STRING,
	KS_NLA_NESTED,
	KS_NLA_NUL_STRING,
};

struct ks_nla_policy {
	ks_u16 type; /* enum ks_nla_type */
	ks_u16 len;  /* 0: the type's standard check */
};

/* nla_parse with the lax rules of 3.13: tb gets maxtype + 1 entries, none
 * for the absent ones; 0 or the first failing attribute's error. */
int ks_nla_parse(const struct ks_nlattr **tb, int maxtype, const struct ks_nlattr *head, int len,
		 const struct ks_nla_policy *policy);

/* ---- generic netlink -------------------------------------------------- */

struct ks_msg;       /* a netlink message buffer (the kernel's sk_buff) */
struct ks_genl_info; /* what the kernel hands a command handler */

#define KS_GENL_ADMIN_PERM 0x01

struct ks_genl_ops {
	ks_u8 cmd;
	ks_u8 flags; /* KS_GENL_ADMIN_PERM */
	const struct ks_nla_policy *policy; /* family maxattr + 1 entries */
	int (*doit)(struct ks_msg *skb, struct ks_genl_info *info);
};

struct ks_genl_multicast_group {
	const char *name;
};

/* The family record.  No fixed id: the platform assigns the id and the
 * groups' numbers at registration and keeps them behind `platform`. */
struct ks_genl_family {
	const char *name;
	unsigned int version;
	unsigned int hdrsize;
	unsigned int maxattr;
	int netnsok;      /* 0: the initial network namespace only */
	int parallel_ops; /* 0: one handler of the family at a time */
	const struct ks_genl_ops *ops;
	unsigned int n_ops;
	const struct ks_genl_multicast_group *mcgrps;
	unsigned int n_mcgrps;
	void *platform;
};

/* genl_register_family_with_ops_groups: 0 or a negative error (a name
 * that is taken already fails).  Unregistration returns only when no
 * handler of the family runs. */
int ks_genl_register_family(struct ks_genl_family *family);
int ks_genl_unregister_family(struct ks_genl_family *family);

/* info->attrs[type]: the top-level attributes that passed the policy. */
const struct ks_nlattr *ks_genl_info_attr(const struct ks_genl_info *info, int type);

/* GENLMSG_DEFAULT_SIZE: the payload that fills a buffer of NLMSG_GOODSIZE. */
ks_size_t ks_genlmsg_default_size(void);
struct ks_msg *ks_genlmsg_new(ks_size_t payload, enum ks_gfp gfp);
/* The netlink and generic netlink headers; none when the buffer is full. */
void *ks_genlmsg_put(struct ks_msg *msg, ks_u32 portid, ks_u32 seq,
		     const struct ks_genl_family *family, int flags, ks_u8 cmd);
/* 0, or -EMSGSIZE when the attribute does not fit. */
int ks_nla_put(struct ks_msg *msg, int type, int len, const void *data);
/* skb_tailroom: the bytes that can still be put into the message. */
ks_size_t ks_msg_tailroom(const struct ks_msg *msg);
/* nla_nest_start without NLA_F_NESTED (the module's numbers are plain),
 * none when the header does not fit; nla_nest_end sets the nest's length;
 * nla_nest_cancel cuts the message back to where the nest began. */
struct ks_nlattr *ks_nla_nest_start(struct ks_msg *msg, int type);
void ks_nla_nest_end(struct ks_msg *msg, struct ks_nlattr *nest);
void ks_nla_nest_cancel(struct ks_msg *msg, struct ks_nlattr *nest);
void ks_genlmsg_end(struct ks_msg *msg, void *hdr);
void ks_genlmsg_cancel(struct ks_msg *msg, void *hdr);
void ks_nlmsg_free(struct ks_msg *msg);
/* genlmsg_put_reply and genlmsg_reply: a message to the sender of the
 * request a handler is running for, with its sequence number.  The reply
 * consumes msg; 0 or a negative error. */
void *ks_genlmsg_put_reply(struct ks_msg *msg, const struct ks_genl_info *info,
			   const struct ks_genl_family *family, int flags, ks_u8 cmd);
int ks_genlmsg_reply(struct ks_msg *msg, const struct ks_genl_info *info);
/* Sends to the listeners of the family's group (index into mcgrps) in the
 * initial network namespace.  Always consumes msg; -ESRCH with no listener. */
int ks_genlmsg_multicast(const struct ks_genl_family *family, struct ks_msg *msg, ks_u32 portid,
			 unsigned int group, enum ks_gfp gfp);

/* ---- proc files ------------------------------------------------------- */

struct ks_inode;
struct ks_file;
struct ks_seq_file;
struct ks_proc_dir_entry;

/* The file operations the module supplies.  read, llseek and release are
 * always the platform's seq_read, seq_lseek and single_release. */
struct ks_proc_ops {
	int (*open)(struct ks_inode *inode, struct ks_file *file);
	/* ubuf is user memory: read it only with ks_copy_from_user. */
	ks_ssize_t (*write)(struct ks_file *file, const char *ubuf, ks_size_t count,
			    long long *pos);
};

/* Mode 0 gives a regular file that everyone may read and that only a
 * writer allowed to override file permissions may open for writing.
 * Returns none on failure.  Removal returns only when no file operation
 * of the entry runs. */
struct ks_proc_dir_entry *ks_proc_create_data(const char *name, unsigned int mode,
					      struct ks_proc_dir_entry *parent,
					      const struct ks_proc_ops *ops, void *data);
void ks_remove_proc_entry(const char *name, struct ks_proc_dir_entry *parent);

/* single_open: show writes the whole file in one call, may be called again,
 * and the platform hands its output out over as many reads as come. */
int ks_single_open(struct ks_file *file, int (*show)(struct ks_seq_file *m, void *v), void *data);
void ks_seq_printf(struct ks_seq_file *m, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* Returns the number of bytes that could not be copied. */
unsigned long ks_copy_from_user(void *to, const void *from, unsigned long n);

#ifdef __cplusplus
}
#endif

#endif
