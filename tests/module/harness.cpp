#include "harness.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>

#include <cerrno>
#include <cstring>

namespace bwtest {

namespace {

bytes ip_bytes(const std::string& dotted)
{
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, dotted.c_str(), &a), 1) << dotted;
    bytes b(4);
    std::memcpy(b.data(), &a, 4);
    return b;
}

template <typename T>
bytes host_bytes(T v)
{
    bytes b(sizeof(T));
    std::memcpy(b.data(), &v, sizeof(T));
    return b;
}

void put(nlmsghdr* nlh, const attr& a)
{
    if (!a.nested.empty()) {
        nlattr* nest = mnl_attr_nest_start(nlh, a.type);
        nest->nla_type = a.type;  // as managers send it: without NLA_F_NESTED
        for (const attr& inner : a.nested)
            put(nlh, inner);
        mnl_attr_nest_end(nlh, nest);
    } else {
        mnl_attr_put(nlh, a.type, a.payload.size(), a.payload.data());
    }
}

// Reads replies until the ack or error of the request; 1 when none came.
int await_ack(host::nl_socket& sock)
{
    uint8_t buf[8192];
    while (sock.pending()) {
        long n = sock.recv(buf, sizeof(buf));
        if (n <= 0)
            break;
        auto* nlh = reinterpret_cast<nlmsghdr*>(buf);
        if (nlh->nlmsg_type == NLMSG_ERROR) {
            auto* err = static_cast<nlmsgerr*>(mnl_nlmsg_get_payload(nlh));
            return err->error;
        }
    }
    return 1;
}

// libmnl's iteration macros assign from void *, which C++ refuses.
template <typename Visit>
void each_attr(const nlmsghdr* nlh, size_t offset, Visit visit)
{
    auto* a = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(nlh, offset));
    auto* tail = static_cast<const char*>(mnl_nlmsg_get_payload_tail(nlh));
    while (mnl_attr_ok(a, static_cast<int>(tail - reinterpret_cast<const char*>(a)))) {
        visit(a);
        a = mnl_attr_next(a);
    }
}

template <typename Visit>
void each_nested(const nlattr* nest, Visit visit)
{
    auto* a = static_cast<const nlattr*>(mnl_attr_get_payload(nest));
    auto* tail = reinterpret_cast<const char*>(nest) + mnl_attr_get_len(nest);
    while (mnl_attr_ok(a, static_cast<int>(tail - reinterpret_cast<const char*>(a)))) {
        visit(a);
        a = mnl_attr_next(a);
    }
}

}  // namespace

attr u8_attr(uint16_t type, uint8_t v) { return {type, host_bytes(v), {}}; }
attr u32_attr(uint16_t type, uint32_t v) { return {type, host_bytes(v), {}}; }
attr u64_attr(uint16_t type, uint64_t v) { return {type, host_bytes(v), {}}; }
attr ip_attr(uint16_t type, const std::string& dotted) { return {type, ip_bytes(dotted), {}}; }
attr str_attr(uint16_t type, const std::string& s)
{
    bytes b(s.begin(), s.end());
    b.push_back(0);
    return {type, b, {}};
}
attr raw_attr(uint16_t type, bytes payload) { return {type, std::move(payload), {}}; }
attr nest_attr(uint16_t type, std::vector<attr> inner) { return {type, {}, std::move(inner)}; }

attr rule_container(const rule& r)
{
    std::vector<attr> inner;
    if (!r.ip_start.empty())
        inner.push_back(ip_attr(BW_CLIENT_ATTR_IP_START, r.ip_start));
    if (!r.ip_end.empty())
        inner.push_back(ip_attr(BW_CLIENT_ATTR_IP_END, r.ip_end));
    if (r.up_kib >= 0)
        inner.push_back(u64_attr(BW_CLIENT_ATTR_UP_QUOTA, static_cast<uint64_t>(r.up_kib)));
    if (r.down_kib >= 0)
        inner.push_back(u64_attr(BW_CLIENT_ATTR_DOWN_QUOTA, static_cast<uint64_t>(r.down_kib)));
    if (!r.mac.empty())
        inner.push_back(str_attr(BW_CLIENT_ATTR_MAC, r.mac));
    if (r.type)
        inner.push_back(u8_attr(BW_CLIENT_ATTR_TYPE, static_cast<uint8_t>(r.type)));
    return nest_attr(1, inner);
}

manager::manager()
{
    // Resolve the family and its group through the controller.
    uint8_t buf[8192];
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = GENL_ID_CTRL;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    nlh->nlmsg_seq = seq_++;
    auto* g = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
    g->cmd = CTRL_CMD_GETFAMILY;
    g->version = 1;
    mnl_attr_put_strz(nlh, CTRL_ATTR_FAMILY_NAME, BW_NL_FAMILY_NAME);
    EXPECT_EQ(sock_.send(buf, nlh->nlmsg_len), static_cast<long>(nlh->nlmsg_len));

    while (sock_.pending()) {
        long n = sock_.recv(buf, sizeof(buf));
        if (n <= 0)
            break;
        nlh = reinterpret_cast<nlmsghdr*>(buf);
        if (nlh->nlmsg_type == NLMSG_ERROR)
            continue;
        each_attr(nlh, sizeof(genlmsghdr), [&](const nlattr* a) {
            if (mnl_attr_get_type(a) == CTRL_ATTR_FAMILY_ID)
                family_ = mnl_attr_get_u16(a);
            if (mnl_attr_get_type(a) != CTRL_ATTR_MCAST_GROUPS)
                return;
            each_nested(a, [&](const nlattr* grp) {
                uint32_t id = 0;
                std::string name;
                each_nested(grp, [&](const nlattr* f) {
                    if (mnl_attr_get_type(f) == CTRL_ATTR_MCAST_GRP_ID)
                        id = mnl_attr_get_u32(f);
                    if (mnl_attr_get_type(f) == CTRL_ATTR_MCAST_GRP_NAME)
                        name = mnl_attr_get_str(f);
                });
                if (name == BW_NL_GROUP_NAME)
                    group_ = id;
            });
        });
    }
}

bytes manager::build(uint8_t cmd, const std::vector<attr>& attrs, uint16_t flags, uint16_t type)
{
    std::vector<uint8_t> buf(16384);
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = flags;
    nlh->nlmsg_seq = seq_++;
    nlh->nlmsg_pid = 0;
    auto* g = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
    g->cmd = cmd;
    g->version = BW_NL_FAMILY_VERSION;
    for (const attr& a : attrs)
        put(nlh, a);
    buf.resize(nlh->nlmsg_len);
    return buf;
}

int manager::send_raw(const bytes& msg)
{
    while (sock_.pending()) {  // drop stale replies
        uint8_t scratch[8192];
        sock_.recv(scratch, sizeof(scratch));
    }
    long sent = sock_.send(msg.data(), msg.size());
    if (sent < 0)
        return static_cast<int>(sent);
    return await_ack(sock_);
}

int manager::command(uint8_t cmd, const std::vector<attr>& attrs, uint16_t extra_flags)
{
    return send_raw(build(cmd, attrs, NLM_F_REQUEST | NLM_F_ACK | extra_flags, family_));
}

int manager::gateway(const std::string& cidr) { return network(BW_NL_CMD_GW, cidr); }

int manager::network(uint8_t cmd, const std::string& cidr)
{
    auto slash = cidr.find('/');
    std::string addr = cidr.substr(0, slash);
    int prefix = std::stoi(cidr.substr(slash + 1));
    uint32_t mask = prefix == 0 ? 0 : htonl(~0u << (32 - prefix));
    bytes payload = ip_bytes(addr);
    payload.resize(8);
    std::memcpy(payload.data() + 4, &mask, 4);
    return command(cmd, {raw_attr(BW_NL_ATTR_GW, payload)});
}

int manager::rules(const std::vector<rule>& rs)
{
    std::vector<attr> containers;
    for (const rule& r : rs)
        containers.push_back(rule_container(r));
    return command(BW_NL_CMD_CLIENT, {nest_attr(BW_NL_ATTR_CLIENTS, containers)});
}

// Tests read their events in bulk, after the traffic that caused them: the
// socket gets room for all of them, as a listener would raise SO_RCVBUF.
listener::listener(uint32_t group, size_t receive_buffer)
{
    sock_.set_receive_buffer(receive_buffer);
    EXPECT_EQ(sock_.add_membership(group), 0);
}

event parse_event(const uint8_t* data, size_t len)
{
    event e{};
    e.raw.assign(data, data + len);
    auto* nlh = reinterpret_cast<const nlmsghdr*>(data);
    auto* g = static_cast<const genlmsghdr*>(mnl_nlmsg_get_payload(nlh));
    e.cmd = g->cmd;
    each_attr(nlh, sizeof(genlmsghdr), [&](const nlattr* a) {
        switch (mnl_attr_get_type(a)) {
        case BW_NL_ATTR_IP: {
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, mnl_attr_get_payload(a), text, sizeof(text));
            e.ip = text;
            break;
        }
        case BW_NL_ATTR_ID:
            e.id = mnl_attr_get_u32(a);
            break;
        case BW_NL_ATTR_MAC:
            e.mac = mnl_attr_get_str(a);
            break;
        }
    });
    return e;
}

std::vector<event> listener::take()
{
    std::vector<event> out;
    uint8_t buf[8192];
    while (sock_.pending()) {
        long n = sock_.recv(buf, sizeof(buf));
        if (n == -ENOBUFS) {
            ADD_FAILURE() << "the listener's receive queue overflowed: events were lost";
            continue;
        }
        if (n <= 0)
            break;
        out.push_back(parse_event(buf, static_cast<size_t>(n)));
    }
    return out;
}

std::string read_status(size_t chunk)
{
    std::unique_ptr<host::proc_file> f;
    EXPECT_EQ(host::proc_open("bandwidth", host::access::read, &f), 0);
    if (!f)
        return "<no status file>";
    return f->read_all(chunk);
}

long write_status(const std::string& text)
{
    std::unique_ptr<host::proc_file> f;
    int err = host::proc_open("bandwidth", host::access::write, &f);
    if (err)
        return err;
    return f->write(text);
}

void module_test::SetUp()
{
    host::reset();
    ASSERT_EQ(host::slab_live(), 0u);
    ASSERT_EQ(host::module_load(), 0);
    mgr = std::make_unique<manager>();
    ASSERT_NE(mgr->family_id(), 0) << "family \"bandwidth\" not resolved";
    events = std::make_unique<listener>(mgr->group_id());
}

void module_test::TearDown()
{
    events.reset();
    mgr.reset();
    host::module_unload();
    EXPECT_EQ(host::slab_live(), 0u) << "objects left allocated after unload";
}

void module_test::run(const std::string& cidr)
{
    ASSERT_EQ(mgr->gateway(cidr), 0);
    ASSERT_EQ(mgr->start(), 0);
}

unsigned module_test::send(const std::string& src, const std::string& dst, uint16_t len,
                           const std::string& mac)
{
    return host::forward(host::ipv4_frame(src, dst, len, mac));
}

}  // namespace bwtest
