// Netlink message buffers and their building: genlmsg_new, genlmsg_put,
// nla_put, genlmsg_end and genlmsg_cancel with the kernel's sizes and its
// tailroom checks.
#include <linux/netlink.h>

#include <cstring>
#include <new>

#include "module/host/genl_core.h"
#include "module/host/internal.h"
#include "module/host/netlink_core.h"

namespace host::detail {
namespace {

constexpr size_t kCacheLine = sizeof(void*) == 8 ? 64 : 32;
constexpr size_t skb_data_align(size_t x) { return (x + kCacheLine - 1) & ~(kCacheLine - 1); }

// The slab object kmalloc hands out for a request of `size` bytes (SLUB's
// size classes; larger requests go to whole pages, a power of two of them).
size_t kmalloc_object_size(size_t size)
{
    if (size <= 8)
        return 8;
    if (size > 64 && size <= 96)
        return 96;
    if (size > 128 && size <= 192)
        return 192;
    size_t object = 16;
    while (object < size)
        object <<= 1;
    return object;
}

uint8_t* payload_of(ks_msg* m) { return reinterpret_cast<uint8_t*>(m + 1); }

nlmsghdr* header_before(ks_msg* msg, void* user_hdr, const char* what)
{
    auto* p = static_cast<uint8_t*>(user_hdr);
    if (p < msg->data + kNlmsgHdrlen + kGenlHdrlen || p > msg->data + msg->len)
        bug(what);
    return reinterpret_cast<nlmsghdr*>(p - kGenlHdrlen - kNlmsgHdrlen);
}

}  // namespace

size_t skb_tailroom_for(size_t size)
{
    size_t object = kmalloc_object_size(skb_data_align(size) + kSkbSharedInfo);
    return object - kSkbSharedInfo;
}

ks_msg* msg_alloc_heap(size_t size)
{
    size_t cap = skb_tailroom_for(size);
    void* mem = ::operator new(sizeof(ks_msg) + cap);
    auto* m = new (mem) ks_msg{nullptr, 0, cap, ks_msg::origin::heap};
    m->data = payload_of(m);
    return m;
}

ks_msg msg_request_view(const uint8_t* data, size_t len)
{
    return ks_msg{const_cast<uint8_t*>(data), len, len, ks_msg::origin::request};
}

std::vector<uint8_t> build_ack(const uint8_t* request, uint32_t portid, int error)
{
    nlmsghdr req;
    std::memcpy(&req, request, sizeof(req));
    size_t echoed = error ? req.nlmsg_len : sizeof(nlmsghdr);
    size_t payload = sizeof(int) + echoed;
    std::vector<uint8_t> out(nlmsg_align(kNlmsgHdrlen + payload), 0);
    nlmsghdr rep{};
    rep.nlmsg_len = static_cast<uint32_t>(kNlmsgHdrlen + payload);
    rep.nlmsg_type = NLMSG_ERROR;
    rep.nlmsg_flags = 0;
    rep.nlmsg_seq = req.nlmsg_seq;
    rep.nlmsg_pid = portid;
    std::memcpy(out.data(), &rep, sizeof(rep));
    std::memcpy(out.data() + kNlmsgHdrlen, &error, sizeof(error));
    std::memcpy(out.data() + kNlmsgHdrlen + sizeof(int), request, echoed);
    return out;
}

}  // namespace host::detail

using host::detail::kGenlHdrlen;
using host::detail::kNlmsgHdrlen;
using host::detail::nlmsg_align;

extern "C" {

ks_size_t ks_genlmsg_default_size(void)
{
    return host::detail::kNlmsgGoodsize - kNlmsgHdrlen - kGenlHdrlen;
}

struct ks_msg* ks_genlmsg_new(ks_size_t payload, enum ks_gfp gfp)
{
    size_t size = nlmsg_align(kNlmsgHdrlen + nlmsg_align(kGenlHdrlen + payload));
    size_t cap = host::detail::skb_tailroom_for(size);
    void* mem = host::detail::slab_alloc(sizeof(ks_msg) + cap, gfp == KS_GFP_ATOMIC);
    if (!mem)
        return nullptr;
    auto* m = new (mem) ks_msg{nullptr, 0, cap, ks_msg::origin::slab};
    m->data = reinterpret_cast<uint8_t*>(m + 1);
    return m;
}

void* ks_genlmsg_put(struct ks_msg* msg, ks_u32 portid, ks_u32 seq,
                     const struct ks_genl_family* family, int flags, ks_u8 cmd)
{
    size_t payload = kGenlHdrlen + family->hdrsize;
    size_t size = kNlmsgHdrlen + payload;
    if (msg->cap - msg->len < nlmsg_align(size))
        return nullptr;
    uint8_t* at = msg->data + msg->len;
    msg->len += nlmsg_align(size);
    std::memset(at, 0, nlmsg_align(size));
    nlmsghdr nlh{};
    nlh.nlmsg_len = static_cast<uint32_t>(size);
    nlh.nlmsg_type = host::detail::genl_family_id(family);
    nlh.nlmsg_flags = static_cast<uint16_t>(flags);
    nlh.nlmsg_seq = seq;
    nlh.nlmsg_pid = portid;
    std::memcpy(at, &nlh, sizeof(nlh));
    at[kNlmsgHdrlen] = cmd;
    at[kNlmsgHdrlen + 1] = static_cast<uint8_t>(family->version);
    return at + kNlmsgHdrlen + kGenlHdrlen;
}

int ks_nla_put(struct ks_msg* msg, int type, int len, const void* data)
{
    if (len < 0)
        host::detail::bug("nla_put: negative length");
    size_t attr_len = KS_NLA_HDRLEN + static_cast<size_t>(len);
    size_t total = KS_NLA_ALIGN(attr_len);
    if (msg->cap - msg->len < total)
        return -KS_EMSGSIZE;
    uint8_t* at = msg->data + msg->len;
    msg->len += total;
    ks_nlattr nla{static_cast<ks_u16>(attr_len), static_cast<ks_u16>(type)};
    std::memcpy(at, &nla, sizeof(nla));
    if (len)
        std::memcpy(at + KS_NLA_HDRLEN, data, static_cast<size_t>(len));
    std::memset(at + attr_len, 0, total - attr_len);
    return 0;
}

ks_size_t ks_msg_tailroom(const struct ks_msg* msg) { return msg->cap - msg->len; }

struct ks_nlattr* ks_nla_nest_start(struct ks_msg* msg, int type)
{
    uint8_t* at = msg->data + msg->len;
    if (ks_nla_put(msg, type, 0, nullptr) < 0)
        return nullptr;
    return reinterpret_cast<ks_nlattr*>(at);
}

void ks_nla_nest_end(struct ks_msg* msg, struct ks_nlattr* nest)
{
    auto* at = reinterpret_cast<uint8_t*>(nest);
    if (at < msg->data || at + KS_NLA_HDRLEN > msg->data + msg->len)
        host::detail::bug("nla_nest_end: nest not in this buffer");
    nest->nla_len = static_cast<ks_u16>(msg->data + msg->len - at);
}

void ks_nla_nest_cancel(struct ks_msg* msg, struct ks_nlattr* nest)
{
    auto* at = reinterpret_cast<uint8_t*>(nest);
    if (at < msg->data || at > msg->data + msg->len)
        host::detail::bug("nla_nest_cancel: nest not in this buffer");
    msg->len = static_cast<size_t>(at - msg->data);
}

void ks_genlmsg_end(struct ks_msg* msg, void* hdr)
{
    nlmsghdr* nlh = host::detail::header_before(msg, hdr, "genlmsg_end: header not in this buffer");
    nlh->nlmsg_len = static_cast<uint32_t>(msg->data + msg->len - reinterpret_cast<uint8_t*>(nlh));
}

void ks_genlmsg_cancel(struct ks_msg* msg, void* hdr)
{
    nlmsghdr* nlh = host::detail::header_before(msg, hdr, "genlmsg_cancel: header not in this buffer");
    msg->len = static_cast<size_t>(reinterpret_cast<uint8_t*>(nlh) - msg->data);
}

void ks_nlmsg_free(struct ks_msg* msg)
{
    if (!msg)
        return;
    switch (msg->from) {
    case ks_msg::origin::slab:
        msg->~ks_msg();
        host::detail::slab_free(msg);
        break;
    case ks_msg::origin::heap:
        msg->~ks_msg();
        ::operator delete(msg);
        break;
    case ks_msg::origin::request:
        host::detail::bug("nlmsg_free: the request belongs to the netlink core");
    }
}

}  // extern "C"
