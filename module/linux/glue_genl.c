/*
 * Generic netlink: the module's family, commands, groups and policies,
 * turned into the kernel's at registration, and message building.
 */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/mutex.h>
#include <linux/compiler.h>
#include <net/genetlink.h>

#include "compat.h"
#include "glue.h"

/* What ks_genl_family.platform points at while the family is registered.
 * Everything here is allocated at registration and freed after
 * unregistration. */
struct glue_family {
	struct genl_family family;
	const struct ks_genl_family *ks;
	struct genl_ops *ops;
	struct genl_multicast_group *groups;
	struct nla_policy *policies; /* one converted table per op */
};

/*
 * The doit trampoline finds its family by the message's id.  Slots are
 * filled before a family is registered and emptied after it is
 * unregistered, when none of its handlers runs.
 */
#define GLUE_MAX_FAMILIES 4
static struct glue_family *glue_families[GLUE_MAX_FAMILIES];
static DEFINE_MUTEX(glue_families_lock);

static const struct ks_genl_ops *glue_find_op(const struct genl_info *info)
{
	u16 id = info->nlhdr->nlmsg_type;
	u8 cmd = info->genlhdr->cmd;
	unsigned int i, j;

	for (i = 0; i < GLUE_MAX_FAMILIES; i++) {
		const struct glue_family *f = READ_ONCE(glue_families[i]);

		if (!f || f->family.id != id)
			continue;
		for (j = 0; j < f->ks->n_ops; j++)
			if (f->ks->ops[j].cmd == cmd)
				return &f->ks->ops[j];
	}
	return NULL;
}

static int glue_genl_doit(struct sk_buff *skb, struct genl_info *info)
{
	const struct ks_genl_ops *op = glue_find_op(info);

	if (!op || !op->doit)
		return -EOPNOTSUPP;
	return op->doit((struct ks_msg *)skb, (struct ks_genl_info *)info);
}

static void glue_family_free(struct glue_family *f)
{
	kfree(f->ops);
	kfree(f->groups);
	kfree(f->policies);
	kfree(f);
}

static struct glue_family *glue_family_build(const struct ks_genl_family *ks)
{
	unsigned int n_ops = ks->n_ops, i;
	unsigned int entries = ks->maxattr + 1;
	struct glue_family *f;
	u8 highest_cmd = 0;

	f = kzalloc(sizeof(*f), GFP_KERNEL);
	if (!f)
		return NULL;
	f->ks = ks;
	f->ops = kcalloc(n_ops, sizeof(*f->ops), GFP_KERNEL);
	f->groups = kcalloc(ks->n_mcgrps ? ks->n_mcgrps : 1, sizeof(*f->groups), GFP_KERNEL);
	f->policies = kcalloc(n_ops ? n_ops * entries : 1, sizeof(*f->policies),
			      GFP_KERNEL);
	if (!f->ops || !f->groups || !f->policies) {
		glue_family_free(f);
		return NULL;
	}

	snprintf(f->family.name, sizeof(f->family.name), "%s", ks->name);
	f->family.version = ks->version;
	f->family.hdrsize = ks->hdrsize;
	f->family.maxattr = ks->maxattr;
	f->family.netnsok = ks->netnsok ? 1 : 0;
	f->family.parallel_ops = ks->parallel_ops ? 1 : 0;

	for (i = 0; i < n_ops; i++) {
		const struct ks_genl_ops *kso = &ks->ops[i];
		struct genl_ops *op = &f->ops[i];
		struct nla_policy *policy = &f->policies[i * entries];

		BUILD_BUG_ON(KS_GENL_ADMIN_PERM != GENL_ADMIN_PERM);
		glue_nla_policy_convert(policy, kso->policy, ks->maxattr);
		op->cmd = kso->cmd;
		op->flags = kso->flags;
		op->doit = glue_genl_doit;
#ifdef COMPAT_GENL_POLICY_PER_OP
		op->policy = kso->policy ? policy : NULL;
#endif
#if defined(COMPAT_GENL_POLICY_PER_OP) && !defined(COMPAT_GENL_OP_NO_MAXATTR)
		op->maxattr = ks->maxattr;
#endif
#ifdef COMPAT_GENL_LAX_VALIDATE
		op->validate = COMPAT_GENL_LAX_VALIDATE;
#endif
		if (kso->cmd > highest_cmd)
			highest_cmd = kso->cmd;
	}
#ifdef COMPAT_GENL_POLICY_PER_FAMILY
	/* 5.2 to 5.9 know one policy per family: the module's commands all
	 * share the family's attribute policy. */
	if (n_ops && ks->ops[0].policy)
		f->family.policy = f->policies;
#endif
#ifdef COMPAT_GENL_HAS_RESV_START_OP
	f->family.resv_start_op = highest_cmd + 1;
#endif

	for (i = 0; i < ks->n_mcgrps; i++)
		snprintf(f->groups[i].name, sizeof(f->groups[i].name), "%s", ks->mcgrps[i].name);
	return f;
}

int ks_genl_register_family(struct ks_genl_family *ks)
{
	struct glue_family *f;
	unsigned int slot;
	int err;

	f = glue_family_build(ks);
	if (!f)
		return -ENOMEM;

	mutex_lock(&glue_families_lock);
	for (slot = 0; slot < GLUE_MAX_FAMILIES && glue_families[slot]; slot++)
		;
	if (slot == GLUE_MAX_FAMILIES) {
		mutex_unlock(&glue_families_lock);
		glue_family_free(f);
		return -ENOMEM;
	}
	WRITE_ONCE(glue_families[slot], f);
	err = compat_genl_register_family(&f->family, f->ops, ks->n_ops, f->groups, ks->n_mcgrps);
	if (err) {
		WRITE_ONCE(glue_families[slot], NULL);
		mutex_unlock(&glue_families_lock);
		glue_family_free(f);
		return err;
	}
	ks->platform = f;
	mutex_unlock(&glue_families_lock);
	return 0;
}

int ks_genl_unregister_family(struct ks_genl_family *ks)
{
	struct glue_family *f = ks->platform;
	unsigned int slot;
	int err;

	if (!f)
		return -ENOENT;
	/* Returns once no handler of the family runs. */
	err = genl_unregister_family(&f->family);
	if (err)
		return err;

	mutex_lock(&glue_families_lock);
	for (slot = 0; slot < GLUE_MAX_FAMILIES; slot++)
		if (glue_families[slot] == f)
			WRITE_ONCE(glue_families[slot], NULL);
	mutex_unlock(&glue_families_lock);
	ks->platform = NULL;
	glue_family_free(f);
	return 0;
}

const struct ks_nlattr *ks_genl_info_attr(const struct ks_genl_info *ks, int type)
{
	const struct genl_info *info = (const struct genl_info *)ks;

	if (!info->attrs || type < 0)
		return NULL;
	return (const struct ks_nlattr *)info->attrs[type];
}

ks_size_t ks_genlmsg_default_size(void)
{
	return GENLMSG_DEFAULT_SIZE;
}

struct ks_msg *ks_genlmsg_new(ks_size_t payload, enum ks_gfp gfp)
{
	return (struct ks_msg *)genlmsg_new(payload, glue_gfp(gfp));
}

void *ks_genlmsg_put(struct ks_msg *msg, ks_u32 portid, ks_u32 seq,
		     const struct ks_genl_family *ks, int flags, ks_u8 cmd)
{
	struct glue_family *f = ks->platform;

	if (!f)
		return NULL;
	return genlmsg_put((struct sk_buff *)msg, portid, seq, &f->family, flags, cmd);
}

int ks_nla_put(struct ks_msg *msg, int type, int len, const void *data)
{
	return nla_put((struct sk_buff *)msg, type, len, data);
}

ks_size_t ks_msg_tailroom(const struct ks_msg *msg)
{
	return skb_tailroom((const struct sk_buff *)msg);
}

struct ks_nlattr *ks_nla_nest_start(struct ks_msg *msg, int type)
{
	return (struct ks_nlattr *)compat_nla_nest_start_noflag((struct sk_buff *)msg, type);
}

void ks_nla_nest_end(struct ks_msg *msg, struct ks_nlattr *nest)
{
	nla_nest_end((struct sk_buff *)msg, (struct nlattr *)nest);
}

void ks_nla_nest_cancel(struct ks_msg *msg, struct ks_nlattr *nest)
{
	nla_nest_cancel((struct sk_buff *)msg, (struct nlattr *)nest);
}

void *ks_genlmsg_put_reply(struct ks_msg *msg, const struct ks_genl_info *ks,
			   const struct ks_genl_family *family, int flags, ks_u8 cmd)
{
	const struct genl_info *info = (const struct genl_info *)ks;
	struct glue_family *f = family->platform;

	if (!f)
		return NULL;
	return genlmsg_put((struct sk_buff *)msg, info->snd_portid, info->snd_seq, &f->family,
			   flags, cmd);
}

/* genlmsg_reply takes a non-const genl_info on older kernels; it only reads it. */
int ks_genlmsg_reply(struct ks_msg *msg, const struct ks_genl_info *ks)
{
	return genlmsg_reply((struct sk_buff *)msg, (struct genl_info *)ks);
}

void ks_genlmsg_end(struct ks_msg *msg, void *hdr)
{
	compat_genlmsg_end((struct sk_buff *)msg, hdr);
}

void ks_genlmsg_cancel(struct ks_msg *msg, void *hdr)
{
	genlmsg_cancel((struct sk_buff *)msg, hdr);
}

void ks_nlmsg_free(struct ks_msg *msg)
{
	nlmsg_free((struct sk_buff *)msg);
}

/* From 3.13 on the group is an index into the family's own groups. */
int ks_genlmsg_multicast(const struct ks_genl_family *ks, struct ks_msg *msg, ks_u32 portid,
			 unsigned int group, enum ks_gfp gfp)
{
	struct glue_family *f = ks->platform;

	/* The kernel keeps the buffer when it refuses the group. */
	if (!f || group >= ks->n_mcgrps) {
		nlmsg_free((struct sk_buff *)msg);
		return f ? -EINVAL : -ENOENT;
	}
	return genlmsg_multicast(&f->family, (struct sk_buff *)msg, portid, group, glue_gfp(gfp));
}
