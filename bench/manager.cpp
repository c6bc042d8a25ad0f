#include "bench/manager.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>

#include <cstring>
#include <stdexcept>

#include "control/protocol.h"

namespace bwbench {

namespace {

constexpr size_t kBuf = 16384;

void put_ip(nlmsghdr* nlh, uint16_t type, const std::string& dotted)
{
    in_addr a{};
    if (inet_pton(AF_INET, dotted.c_str(), &a) != 1)
        throw std::invalid_argument("not an IPv4 address: " + dotted);
    mnl_attr_put(nlh, type, 4, &a);
}

// libmnl's iteration macros assign from void *, which C++ refuses.
template <typename Visit>
void each_attr(const nlattr* a, const char* tail, Visit visit)
{
    while (mnl_attr_ok(a, static_cast<int>(tail - reinterpret_cast<const char*>(a)))) {
        visit(a);
        a = mnl_attr_next(a);
    }
}

template <typename Visit>
void each_nested(const nlattr* nest, Visit visit)
{
    each_attr(static_cast<const nlattr*>(mnl_attr_get_payload(nest)),
              reinterpret_cast<const char*>(nest) + mnl_attr_get_len(nest), visit);
}

}  // namespace

manager::manager()
{
    uint8_t buf[kBuf];
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = GENL_ID_CTRL;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    nlh->nlmsg_seq = seq_++;
    auto* g = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
    g->cmd = CTRL_CMD_GETFAMILY;
    g->version = 1;
    mnl_attr_put_strz(nlh, CTRL_ATTR_FAMILY_NAME, BW_NL_FAMILY_NAME);
    if (sock_.send(buf, nlh->nlmsg_len) < 0)
        return;
    while (sock_.pending()) {
        long n = sock_.recv(buf, sizeof(buf));
        if (n <= 0)
            break;
        nlh = reinterpret_cast<nlmsghdr*>(buf);
        if (nlh->nlmsg_type == NLMSG_ERROR)
            continue;
        each_attr(static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(nlh, sizeof(genlmsghdr))),
                  static_cast<const char*>(mnl_nlmsg_get_payload_tail(nlh)), [&](const nlattr* a) {
                      if (mnl_attr_get_type(a) == CTRL_ATTR_FAMILY_ID)
                          family_ = mnl_attr_get_u16(a);
                      if (mnl_attr_get_type(a) != CTRL_ATTR_MCAST_GROUPS)
                          return;
                      each_nested(a, [&](const nlattr* grp) {
                          uint32_t id = 0;
                          bool ours = false;
                          each_nested(grp, [&](const nlattr* f) {
                              if (mnl_attr_get_type(f) == CTRL_ATTR_MCAST_GRP_ID)
                                  id = mnl_attr_get_u32(f);
                              if (mnl_attr_get_type(f) == CTRL_ATTR_MCAST_GRP_NAME)
                                  ours = std::strcmp(mnl_attr_get_str(f), BW_NL_GROUP_NAME) == 0;
                          });
                          if (ours)
                              group_ = id;
                      });
                  });
    }
}

// The attributes are built in a scratch message and copied after a fresh
// header, so each builder stays a plain sequence of puts.
bytes manager::finish(uint8_t cmd, const bytes& attrs)
{
    bytes out(NLMSG_HDRLEN + GENL_HDRLEN + attrs.size());
    auto* nlh = reinterpret_cast<nlmsghdr*>(out.data());
    nlh->nlmsg_len = static_cast<uint32_t>(out.size());
    nlh->nlmsg_type = family_;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    nlh->nlmsg_seq = seq_++;
    nlh->nlmsg_pid = 0;
    auto* g = reinterpret_cast<genlmsghdr*>(out.data() + NLMSG_HDRLEN);
    g->cmd = cmd;
    g->version = BW_NL_FAMILY_VERSION;
    g->reserved = 0;
    if (!attrs.empty())
        std::memcpy(out.data() + NLMSG_HDRLEN + GENL_HDRLEN, attrs.data(), attrs.size());
    return out;
}

namespace {

// A scratch message whose payload collects attributes.
struct scratch {
    std::vector<uint8_t> buf = std::vector<uint8_t>(kBuf);
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
    bytes payload() const
    {
        auto* p = static_cast<const uint8_t*>(mnl_nlmsg_get_payload(nlh));
        return bytes(p, p + mnl_nlmsg_get_payload_len(nlh));
    }
};

}  // namespace

bytes manager::gateway_request(const std::string& cidr)
{
    auto slash = cidr.find('/');
    if (slash == std::string::npos)
        throw std::invalid_argument("not a subnet: " + cidr);
    int prefix = std::stoi(cidr.substr(slash + 1));
    in_addr a{};
    if (inet_pton(AF_INET, cidr.substr(0, slash).c_str(), &a) != 1)
        throw std::invalid_argument("not a subnet: " + cidr);
    uint32_t mask = prefix == 0 ? 0 : htonl(~0u << (32 - prefix));
    uint8_t payload[8];
    std::memcpy(payload, &a, 4);
    std::memcpy(payload + 4, &mask, 4);
    scratch s;
    mnl_attr_put(s.nlh, BW_NL_ATTR_GW, sizeof(payload), payload);
    return finish(BW_NL_CMD_GW, s.payload());
}

bytes manager::rules_request(const std::vector<rule>& rules)
{
    scratch s;
    nlattr* clients = mnl_attr_nest_start(s.nlh, BW_NL_ATTR_CLIENTS);
    for (const rule& r : rules) {
        nlattr* c = mnl_attr_nest_start(s.nlh, 1);
        if (!r.ip_start.empty())
            put_ip(s.nlh, BW_CLIENT_ATTR_IP_START, r.ip_start);
        if (!r.ip_end.empty())
            put_ip(s.nlh, BW_CLIENT_ATTR_IP_END, r.ip_end);
        if (r.up_kib)
            mnl_attr_put_u64(s.nlh, BW_CLIENT_ATTR_UP_QUOTA, r.up_kib);
        if (r.down_kib)
            mnl_attr_put_u64(s.nlh, BW_CLIENT_ATTR_DOWN_QUOTA, r.down_kib);
        if (!r.mac.empty())
            mnl_attr_put_strz(s.nlh, BW_CLIENT_ATTR_MAC, r.mac.c_str());
        mnl_attr_put_u8(s.nlh, BW_CLIENT_ATTR_TYPE, static_cast<uint8_t>(r.type));
        mnl_attr_nest_end(s.nlh, c);
    }
    mnl_attr_nest_end(s.nlh, clients);
    return finish(BW_NL_CMD_CLIENT, s.payload());
}

bytes manager::bare_request(uint8_t cmd) { return finish(cmd, {}); }

int manager::start() { return send(bare_request(BW_NL_CMD_START)); }

void manager::drain()
{
    uint8_t buf[kBuf];
    while (sock_.pending())
        if (sock_.recv(buf, sizeof(buf)) < 0)
            break;
}

int manager::send(const bytes& msg)
{
    drain();
    long sent = sock_.send(msg.data(), msg.size());
    if (sent < 0)
        return static_cast<int>(sent);
    uint8_t buf[kBuf];
    while (sock_.pending()) {
        long n = sock_.recv(buf, sizeof(buf));
        if (n < static_cast<long>(NLMSG_HDRLEN))
            break;
        auto* nlh = reinterpret_cast<nlmsghdr*>(buf);
        if (nlh->nlmsg_type == NLMSG_ERROR)
            return static_cast<nlmsgerr*>(mnl_nlmsg_get_payload(nlh))->error;
    }
    return 1;
}

}  // namespace bwbench
