// nla_parse with the lax validation of 3.13 (lib/nlattr.c): types 0 and
// above maxtype are skipped unchecked, longer payloads than a type needs
// pass, and a truncated trailing attribute ends the parse quietly but for
// a warning in the log.
#include <algorithm>
#include <cstring>

#include "module/host/internal.h"
#include "module/kernel_services.h"

namespace {

constexpr ks_u16 kNlaTypeMask = static_cast<ks_u16>(~((1 << 15) | (1 << 14)));

int minimum_length(ks_u16 type)
{
    switch (type) {
    case KS_NLA_U8:
        return 1;
    case KS_NLA_U16:
        return 2;
    case KS_NLA_U32:
        return 4;
    case KS_NLA_U64:
        return 8;
    case KS_NLA_NESTED:
        return KS_NLA_HDRLEN;
    default:
        return 0;
    }
}

int validate(const ks_nlattr* nla, const ks_nla_policy& pt)
{
    int attrlen = ks_nla_len(nla);
    const auto* payload = static_cast<const char*>(ks_nla_data(nla));
    switch (pt.type) {
    case KS_NLA_NUL_STRING: {
        int scan = pt.len ? std::min(attrlen, pt.len + 1) : attrlen;
        if (scan <= 0 || !std::memchr(payload, '\0', static_cast<size_t>(scan)))
            return -KS_EINVAL;
    }
        [[fallthrough]];
    case KS_NLA_STRING:
        if (attrlen < 1)
            return -KS_ERANGE;
        if (pt.len) {
            if (payload[attrlen - 1] == '\0')
                attrlen--;
            if (attrlen > pt.len)
                return -KS_ERANGE;
        }
        return 0;
    case KS_NLA_NESTED:
        // An empty nest is allowed; otherwise it must hold a header.
        if (attrlen == 0)
            return 0;
        [[fallthrough]];
    case KS_NLA_UNSPEC:
    case KS_NLA_U8:
    case KS_NLA_U16:
    case KS_NLA_U32:
    case KS_NLA_U64: {
        int minlen = pt.len ? pt.len : minimum_length(pt.type);
        return attrlen < minlen ? -KS_ERANGE : 0;
    }
    default:
        host::detail::bug("nla_parse: policy entry of unknown type");
    }
}

}  // namespace

extern "C" int ks_nla_parse(const struct ks_nlattr** tb, int maxtype, const struct ks_nlattr* head,
                            int len, const struct ks_nla_policy* policy)
{
    std::fill(tb, tb + maxtype + 1, nullptr);
    const ks_nlattr* nla = head;
    int rem = len;
    for (; ks_nla_ok(nla, rem); nla = ks_nla_next(nla, &rem)) {
        ks_u16 type = nla->nla_type & kNlaTypeMask;
        if (type == 0 || type > maxtype)
            continue;
        if (policy) {
            int err = validate(nla, policy[type]);
            if (err < 0)
                return err;
        }
        tb[type] = nla;
    }
    if (rem > 0)
        ks_printk("netlink: %d bytes leftover after parsing attributes.\n", rem);
    return 0;
}
