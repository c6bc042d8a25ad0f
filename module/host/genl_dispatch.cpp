// The generic netlink kernel socket's input: each netlink message of a
// datagram in turn, checked and handed to its family's operation in the
// kernel's order, with the kernel's errors and acknowledgements.
#include <linux/netlink.h>

#include <cerrno>
#include <cstring>

#include "module/host/genl_core.h"
#include "module/host/internal.h"

namespace host::detail {
namespace {

// __netlink_dump_start's answer: the dump has begun, so no acknowledgement.
constexpr int kDumpStarted = -EINTR;

const genl_op* find_op(const genl_family_rec& f, uint8_t cmd)
{
    for (const genl_op& op : f.ops)
        if (op.cmd == cmd)
            return &op;
    return nullptr;
}

// netlink_capable: both the socket's opener and the sending task.
bool net_admin_capable(const nl_socket::state& sender)
{
    return sender.opener.net_admin && current_task().net_admin;
}

int family_rcv_msg(genl_family_rec& f, nl_socket::state& sender, const uint8_t* data, size_t skb_len,
                   const nlmsghdr& nlh)
{
    if (!f.netnsok && sender.opener.netns != 0)
        return -KS_ENOENT;  // the family does not exist in that namespace

    size_t hdrlen = kGenlHdrlen + f.hdrsize;
    if (nlh.nlmsg_len < kNlmsgHdrlen + hdrlen)
        return -KS_EINVAL;

    const genl_op* op = find_op(f, data[kNlmsgHdrlen]);
    if (!op)
        return -KS_EOPNOTSUPP;

    if ((op->flags & KS_GENL_ADMIN_PERM) && !net_admin_capable(sender))
        return -KS_EPERM;

    ks_genl_info info{};
    info.snd_seq = nlh.nlmsg_seq;
    info.snd_portid = sender.portid;
    info.nlhdr = data;
    info.maxattr = f.maxattr;
    info.sender = &sender;

    if ((nlh.nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP) {
        if (!op->dumpit)
            return -KS_EOPNOTSUPP;
        std::vector<std::vector<uint8_t>> out;
        op->dumpit(info, out);
        for (auto& datagram : out)
            sender.enqueue(std::move(datagram));
        return kDumpStarted;
    }

    if (!op->doit)
        return -KS_EOPNOTSUPP;

    // Serialised families share one buffer (guarded by genl_mutex); the
    // others get one per request.
    std::vector<const ks_nlattr*> own;
    const ks_nlattr** attrs = nullptr;
    if (f.maxattr) {
        if (f.parallel_ops) {
            own.resize(f.maxattr + 1);
            attrs = own.data();
        } else {
            attrs = f.attrbuf.data();
        }
        size_t attr_start = kNlmsgHdrlen + nlmsg_align(hdrlen);
        int attr_len = static_cast<int>(nlh.nlmsg_len) - static_cast<int>(attr_start);
        const auto* head = reinterpret_cast<const ks_nlattr*>(data + attr_start);
        int err = ks_nla_parse(attrs, static_cast<int>(f.maxattr), head, attr_len, op->policy);
        if (err < 0)
            return err;
    }
    info.attrs = attrs;

    ks_msg skb = msg_request_view(data, skb_len);
    return op->doit(&skb, &info);
}

int rcv_msg(nl_socket::state& sender, const uint8_t* data, size_t skb_len, const nlmsghdr& nlh)
{
    genl_family_rec* f = genl_find_by_id(nlh.nlmsg_type);
    if (!f)
        return -KS_ENOENT;
    if (f->parallel_ops)
        return family_rcv_msg(*f, sender, data, skb_len, nlh);
    std::lock_guard<std::mutex> serial(genl_mutex());
    return family_rcv_msg(*f, sender, data, skb_len, nlh);
}

}  // namespace

// netlink_rcv_skb under cb_lock: messages one after the other until the
// datagram ends or a header does not hold together.
void genl_rcv(nl_socket::state& sender, const uint8_t* data, size_t len)
{
    std::shared_lock<std::shared_mutex> families(genl_cb_lock());
    while (len >= nlmsg_align(kNlmsgHdrlen)) {
        nlmsghdr nlh;
        std::memcpy(&nlh, data, sizeof(nlh));
        if (nlh.nlmsg_len < kNlmsgHdrlen || len < nlh.nlmsg_len)
            return;

        int err = 0;
        // Only requests are handled, and control messages are skipped.
        if ((nlh.nlmsg_flags & NLM_F_REQUEST) && nlh.nlmsg_type >= kNlmsgMinType)
            err = rcv_msg(sender, data, len, nlh);
        if (err != kDumpStarted && ((nlh.nlmsg_flags & NLM_F_ACK) || err))
            sender.enqueue(build_ack(data, sender.portid, err));

        size_t step = nlmsg_align(nlh.nlmsg_len);
        if (step > len)
            step = len;
        data += step;
        len -= step;
    }
}

}  // namespace host::detail

extern "C" const struct ks_nlattr* ks_genl_info_attr(const struct ks_genl_info* info, int type)
{
    if (!info->attrs || type < 0 || static_cast<unsigned>(type) > info->maxattr)
        host::detail::bug("genl_info attrs read out of bounds");
    return info->attrs[type];
}
