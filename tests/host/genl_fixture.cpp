#include "genl_fixture.h"

#include "module/host/internal.h"

namespace genltest {
namespace {

std::mutex g_seen_mutex;
seen g_seen;

const ks_nla_policy kPolicy[A_MAX + 1] = {
    {},
    {KS_NLA_U32, 0},
    {KS_NLA_U64, 0},
    {KS_NLA_NUL_STRING, 0},
    {KS_NLA_NESTED, 0},
    {KS_NLA_U8, 0},
    {KS_NLA_U16, 0},
    {KS_NLA_NUL_STRING, 4},
    {KS_NLA_UNSPEC, 0},
    {KS_NLA_UNSPEC, 3},
};

int record(ks_genl_info* info)
{
    EXPECT_FALSE(host::detail::in_atomic()) << "handlers run in process context";
    std::lock_guard<std::mutex> guard(g_seen_mutex);
    g_seen.calls++;
    g_seen.attrs.clear();
    for (int type = 0; type <= A_MAX; type++) {
        const ks_nlattr* a = ks_genl_info_attr(info, type);
        if (!a)
            continue;
        const auto* p = static_cast<const uint8_t*>(ks_nla_data(a));
        g_seen.attrs[type] = bytes(p, p + ks_nla_len(a));
    }
    return 0;
}

// The handler sees its own command through the request header.
int record_doit(ks_msg*, ks_genl_info* info) { return record(info); }
int fail_doit(ks_msg*, ks_genl_info* info)
{
    record(info);
    return g_fail_result.load();
}

const ks_genl_ops kOps[] = {
    {CMD_RECORD, 0, kPolicy, record_doit},
    {CMD_ADMIN, KS_GENL_ADMIN_PERM, kPolicy, record_doit},
    {CMD_FAIL, 0, kPolicy, fail_doit},
};

const ks_genl_multicast_group kGroups[] = {{"first"}, {"second"}};

}  // namespace

std::atomic<int> g_fail_result{-KS_ERANGE};

ks_genl_family g_family = {kFamilyName, kFamilyVersion, 0, A_MAX, 0, 0, kOps, 3, kGroups, 2, nullptr};

seen last_seen()
{
    std::lock_guard<std::mutex> guard(g_seen_mutex);
    return g_seen;
}

void reset_seen()
{
    std::lock_guard<std::mutex> guard(g_seen_mutex);
    g_seen = seen{};
}

nlmsghdr* client::start(uint16_t type, uint8_t cmd, uint16_t flags)
{
    std::memset(buf_, 0, sizeof(buf_));
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf_);
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = flags;
    nlh->nlmsg_seq = next_seq();
    auto* g = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
    g->cmd = cmd;
    g->version = 1;
    return nlh;
}

void client::put(uint16_t type, const bytes& payload)
{
    mnl_attr_put(reinterpret_cast<nlmsghdr*>(buf_), type, payload.size(), payload.data());
}

bytes client::message() const
{
    auto* nlh = reinterpret_cast<const nlmsghdr*>(buf_);
    return bytes(buf_, buf_ + nlh->nlmsg_len);
}

long client::send(const bytes& datagram) { return sock_.send(datagram.data(), datagram.size()); }

bytes client::recv()
{
    bytes b(16384);
    long n = sock_.recv(b.data(), b.size());
    if (n < 0)
        return {};
    b.resize(static_cast<size_t>(n));
    return b;
}

std::vector<bytes> client::drain()
{
    std::vector<bytes> out;
    while (sock_.pending())
        out.push_back(recv());
    return out;
}

int client::transact(const bytes& msg)
{
    drain();
    EXPECT_EQ(send(msg), static_cast<long>(msg.size()));
    int result = 1;
    for (const bytes& d : drain()) {
        ack a = parse_ack(d);
        if (a.is_error_msg)
            result = a.error;
    }
    return result;
}

uint16_t client::resolve(const std::string& name, std::map<std::string, uint32_t>* groups, int* err)
{
    drain();
    nlmsghdr* nlh = start(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, NLM_F_REQUEST | NLM_F_ACK);
    mnl_attr_put_strz(nlh, CTRL_ATTR_FAMILY_NAME, name.c_str());
    uint32_t seq = nlh->nlmsg_seq;
    send(message());

    struct result {
        uint16_t id = 0;
        std::map<std::string, uint32_t> groups;
    } r;
    // Parsed as libmnl's genl-family-get parses it: mnl_cb_run checks the
    // sequence number and port id, and turns an error message into errno.
    auto on_group = [](const nlattr* a, void* data) -> int {
        auto* tb = static_cast<const nlattr**>(data);
        int type = mnl_attr_get_type(a);
        if (type == CTRL_ATTR_MCAST_GRP_ID && mnl_attr_validate(a, MNL_TYPE_U32) < 0)
            return MNL_CB_ERROR;
        if (type == CTRL_ATTR_MCAST_GRP_NAME && mnl_attr_validate(a, MNL_TYPE_STRING) < 0)
            return MNL_CB_ERROR;
        if (type <= CTRL_ATTR_MCAST_GRP_ID)
            tb[type] = a;
        return MNL_CB_OK;
    };
    auto on_attr = [](const nlattr* a, void* data) -> int {
        auto* tb = static_cast<const nlattr**>(data);
        int type = mnl_attr_get_type(a);
        if (type == CTRL_ATTR_FAMILY_ID && mnl_attr_validate(a, MNL_TYPE_U16) < 0)
            return MNL_CB_ERROR;
        if (type == CTRL_ATTR_MCAST_GROUPS && mnl_attr_validate(a, MNL_TYPE_NESTED) < 0)
            return MNL_CB_ERROR;
        if (type <= CTRL_ATTR_MCAST_GROUPS)
            tb[type] = a;
        return MNL_CB_OK;
    };
    struct ctx {
        result* r;
        decltype(on_attr)* attr_cb;
        decltype(on_group)* group_cb;
    } c{&r, &on_attr, &on_group};
    auto on_msg = [](const nlmsghdr* msg, void* data) -> int {
        auto* cx = static_cast<ctx*>(data);
        const nlattr* tb[CTRL_ATTR_MCAST_GROUPS + 1] = {};
        mnl_attr_parse(msg, sizeof(genlmsghdr), *cx->attr_cb, tb);
        if (tb[CTRL_ATTR_FAMILY_ID])
            cx->r->id = mnl_attr_get_u16(tb[CTRL_ATTR_FAMILY_ID]);
        if (tb[CTRL_ATTR_MCAST_GROUPS]) {
            const nlattr* nest = tb[CTRL_ATTR_MCAST_GROUPS];
            each_attr_in(mnl_attr_get_payload(nest), mnl_attr_get_payload_len(nest),
                         [&](const nlattr* pos) {
                             const nlattr* g[CTRL_ATTR_MCAST_GRP_ID + 1] = {};
                             mnl_attr_parse_nested(pos, *cx->group_cb, g);
                             if (g[CTRL_ATTR_MCAST_GRP_ID] && g[CTRL_ATTR_MCAST_GRP_NAME])
                                 cx->r->groups[mnl_attr_get_str(g[CTRL_ATTR_MCAST_GRP_NAME])] =
                                     mnl_attr_get_u32(g[CTRL_ATTR_MCAST_GRP_ID]);
                         });
        }
        return MNL_CB_OK;
    };

    int status = 0;
    for (const bytes& d : drain()) {
        errno = 0;
        int rc = mnl_cb_run(d.data(), d.size(), seq, portid(), on_msg, &c);
        if (rc == MNL_CB_ERROR)
            status = -errno;
    }
    if (err)
        *err = status;
    if (groups)
        *groups = r.groups;
    return status ? 0 : r.id;
}

ack parse_ack(const bytes& d)
{
    ack a;
    if (d.size() < sizeof(nlmsghdr) + sizeof(int))
        return a;
    nlmsghdr nlh;
    std::memcpy(&nlh, d.data(), sizeof(nlh));
    if (nlh.nlmsg_type != NLMSG_ERROR)
        return a;
    a.is_error_msg = true;
    a.nlmsg_len = nlh.nlmsg_len;
    std::memcpy(&a.error, d.data() + sizeof(nlh), sizeof(int));
    a.echoed.assign(d.begin() + sizeof(nlh) + sizeof(int), d.end());
    if (a.echoed.size() >= sizeof(nlmsghdr))
        std::memcpy(&a.header, a.echoed.data(), sizeof(nlmsghdr));
    return a;
}

void FamilyTest::SetUp()
{
    host::reset();
    reset_seen();
    g_fail_result = -KS_ERANGE;
    ASSERT_EQ(ks_genl_register_family(&g_family), 0);
    client c;
    family_id = c.resolve(kFamilyName);
    ASSERT_NE(family_id, 0);
}

void FamilyTest::TearDown()
{
    host::set_credentials(host::credentials{});
    EXPECT_EQ(ks_genl_unregister_family(&g_family), 0);
    EXPECT_EQ(g_family.platform, nullptr);
}

}  // namespace genltest
