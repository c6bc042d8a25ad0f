/* Attribute policies and parsing with the lax rules of 3.13. */
#include <linux/slab.h>
#include <linux/string.h>
#include <net/netlink.h>

#include "compat.h"
#include "glue.h"

static u8 glue_nla_type(u16 type)
{
	switch (type) {
	case KS_NLA_U8:
		return NLA_U8;
	case KS_NLA_U16:
		return NLA_U16;
	case KS_NLA_U32:
		return NLA_U32;
	case KS_NLA_U64:
		return NLA_U64;
	case KS_NLA_STRING:
		return NLA_STRING;
	case KS_NLA_NESTED:
		return NLA_NESTED;
	case KS_NLA_NUL_STRING:
		return NLA_NUL_STRING;
	default:
		return NLA_UNSPEC;
	}
}

void glue_nla_policy_convert(struct nla_policy *out, const struct ks_nla_policy *in, int maxtype)
{
	int i;

	memset(out, 0, sizeof(*out) * (maxtype + 1));
	if (!in)
		return;
	for (i = 1; i <= maxtype; i++) {
		out[i].type = glue_nla_type(in[i].type);
		out[i].len = in[i].len;
	}
}

/* The module's nested policies are a handful of entries: those are
 * converted on the stack; a larger one needs a buffer. */
#define GLUE_NLA_STACK_POLICY 16

int ks_nla_parse(const struct ks_nlattr **tb, int maxtype, const struct ks_nlattr *head, int len,
		 const struct ks_nla_policy *policy)
{
	struct nla_policy small[GLUE_NLA_STACK_POLICY];
	struct nla_policy *kpolicy = small;
	int err;

	BUILD_BUG_ON(sizeof(struct ks_nlattr) != sizeof(struct nlattr));
	if (maxtype < 0)
		return -EINVAL;
	if (maxtype >= GLUE_NLA_STACK_POLICY) {
		kpolicy = kmalloc_array(maxtype + 1, sizeof(*kpolicy), GFP_ATOMIC);
		if (!kpolicy)
			return -ENOMEM;
	}
	glue_nla_policy_convert(kpolicy, policy, maxtype);
	err = compat_nla_parse_lax((struct nlattr **)tb, maxtype, (const struct nlattr *)head, len,
				   policy ? kpolicy : NULL);
	if (kpolicy != small)
		kfree(kpolicy);
	return err;
}
