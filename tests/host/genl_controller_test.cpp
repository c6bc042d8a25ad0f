// The controller family "nlctrl": resolving families by name and id, the
// byte layout of its answers, the dump of all families, and the
// announcements on its "notify" group.
#include <algorithm>
#include <functional>
#include <set>

#include "genl_fixture.h"

namespace genltest {
namespace {

// The attributes of one generic netlink message, in wire order.
std::vector<std::pair<uint16_t, bytes>> attrs_of(const bytes& d, size_t offset = 0)
{
    std::vector<std::pair<uint16_t, bytes>> out;
    auto* nlh = reinterpret_cast<const nlmsghdr*>(d.data() + offset);
    each_attr(nlh, [&](const nlattr* a) {
        const auto* p = static_cast<const uint8_t*>(mnl_attr_get_payload(a));
        out.emplace_back(mnl_attr_get_type(a), bytes(p, p + mnl_attr_get_payload_len(a)));
    });
    return out;
}

std::vector<std::pair<uint16_t, bytes>> nested_of(const bytes& payload)
{
    std::vector<std::pair<uint16_t, bytes>> out;
    each_attr_in(payload.data(), payload.size(), [&](const nlattr* a) {
        const auto* p = static_cast<const uint8_t*>(mnl_attr_get_payload(a));
        out.emplace_back(mnl_attr_get_type(a), bytes(p, p + mnl_attr_get_payload_len(a)));
    });
    return out;
}

uint32_t u32_of(const bytes& b)
{
    uint32_t v = 0;
    std::memcpy(&v, b.data(), std::min(b.size(), sizeof(v)));
    return v;
}

using ControllerTest = FamilyTest;

TEST_F(ControllerTest, ResolvesFamilyAndGroupsByName)
{
    client c;
    std::map<std::string, uint32_t> groups;
    int err = 1;
    uint16_t id = c.resolve(kFamilyName, &groups, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(id, family_id);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups["second"], groups["first"] + 1) << "a family's groups are consecutive";
    for (const auto& [name, gid] : groups) {
        EXPECT_GE(gid, 2u) << name << ": 0 is invalid and 1 is the drop monitor's";
        EXPECT_NE(gid, 16u) << name << ": the controller's own group";
        EXPECT_NE(gid, 17u) << name;
        EXPECT_NE(gid, 18u) << name;
    }
}

TEST_F(ControllerTest, FamilyIdsSkipTheReservedOnes)
{
    EXPECT_GT(family_id, 18) << "16 is nlctrl, 17 and 18 are reserved";
    EXPECT_LE(family_id, 1023);
}

TEST_F(ControllerTest, AnswerLayoutIsTheKernels)
{
    client c;
    nlmsghdr* nlh = c.start(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, NLM_F_REQUEST);
    mnl_attr_put_strz(nlh, CTRL_ATTR_FAMILY_NAME, kFamilyName);
    uint32_t seq = nlh->nlmsg_seq;
    c.send(c.message());
    std::vector<bytes> replies = c.drain();
    ASSERT_EQ(replies.size(), 1u) << "no ack without NLM_F_ACK";
    const bytes& d = replies[0];

    nlmsghdr h;
    std::memcpy(&h, d.data(), sizeof(h));
    EXPECT_EQ(h.nlmsg_len, d.size());
    EXPECT_EQ(h.nlmsg_type, GENL_ID_CTRL);
    EXPECT_EQ(h.nlmsg_flags, 0);
    EXPECT_EQ(h.nlmsg_seq, seq);
    EXPECT_EQ(h.nlmsg_pid, c.portid());
    EXPECT_EQ(d[16], CTRL_CMD_NEWFAMILY);
    EXPECT_EQ(d[17], 2) << "the controller's version";
    EXPECT_EQ(d[18], 0);
    EXPECT_EQ(d[19], 0);

    auto attrs = attrs_of(d);
    std::vector<uint16_t> order;
    for (const auto& a : attrs)
        order.push_back(a.first);
    EXPECT_EQ(order, (std::vector<uint16_t>{CTRL_ATTR_FAMILY_NAME, CTRL_ATTR_FAMILY_ID,
                                            CTRL_ATTR_VERSION, CTRL_ATTR_HDRSIZE,
                                            CTRL_ATTR_MAXATTR, CTRL_ATTR_OPS,
                                            CTRL_ATTR_MCAST_GROUPS}));
    ASSERT_EQ(attrs.size(), 7u);
    EXPECT_EQ(attrs[0].second, text(kFamilyName, true));
    EXPECT_EQ(attrs[1].second, le<uint16_t>(family_id));
    EXPECT_EQ(attrs[2].second, le<uint32_t>(kFamilyVersion));
    EXPECT_EQ(attrs[3].second, le<uint32_t>(0));
    EXPECT_EQ(attrs[4].second, le<uint32_t>(A_MAX));

    // Operations 1..n: id and capabilities (flags, do, has policy).
    auto ops = nested_of(attrs[5].second);
    ASSERT_EQ(ops.size(), 3u);
    const uint32_t expected_flags[] = {GENL_CMD_CAP_DO | GENL_CMD_CAP_HASPOL,
                                       GENL_ADMIN_PERM | GENL_CMD_CAP_DO | GENL_CMD_CAP_HASPOL,
                                       GENL_CMD_CAP_DO | GENL_CMD_CAP_HASPOL};
    for (size_t i = 0; i < ops.size(); i++) {
        EXPECT_EQ(ops[i].first, i + 1);
        auto op = nested_of(ops[i].second);
        ASSERT_EQ(op.size(), 2u);
        EXPECT_EQ(op[0].first, CTRL_ATTR_OP_ID);
        EXPECT_EQ(u32_of(op[0].second), i + 1);
        EXPECT_EQ(op[1].first, CTRL_ATTR_OP_FLAGS);
        EXPECT_EQ(u32_of(op[1].second), expected_flags[i]);
    }

    // Groups 1..n: the id (u32) before the name.
    auto groups = nested_of(attrs[6].second);
    ASSERT_EQ(groups.size(), 2u);
    const char* names[] = {"first", "second"};
    for (size_t i = 0; i < groups.size(); i++) {
        EXPECT_EQ(groups[i].first, i + 1);
        auto g = nested_of(groups[i].second);
        ASSERT_EQ(g.size(), 2u);
        EXPECT_EQ(g[0].first, CTRL_ATTR_MCAST_GRP_ID);
        EXPECT_EQ(g[0].second.size(), 4u);
        EXPECT_EQ(g[1].first, CTRL_ATTR_MCAST_GRP_NAME);
        EXPECT_EQ(g[1].second, text(names[i], true));
    }
}

TEST_F(ControllerTest, ResolvesById)
{
    client c;
    nlmsghdr* nlh = c.start(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, NLM_F_REQUEST);
    mnl_attr_put_u16(nlh, CTRL_ATTR_FAMILY_ID, family_id);
    c.send(c.message());
    std::vector<bytes> replies = c.drain();
    ASSERT_EQ(replies.size(), 1u);
    auto attrs = attrs_of(replies[0]);
    ASSERT_FALSE(attrs.empty());
    EXPECT_EQ(attrs[0].second, text(kFamilyName, true));
}

TEST_F(ControllerTest, ResolvesItself)
{
    client c;
    std::map<std::string, uint32_t> groups;
    EXPECT_EQ(c.resolve("nlctrl", &groups), GENL_ID_CTRL);
    EXPECT_EQ(groups, (std::map<std::string, uint32_t>{{"notify", GENL_ID_CTRL}}));
}

TEST_F(ControllerTest, RefusesWhatItCannotResolve)
{
    struct {
        const char* what;
        std::function<void(client&, nlmsghdr*)> fill;
        int error;
    } cases[] = {
        {"unknown name", [](client&, nlmsghdr* n) { mnl_attr_put_strz(n, CTRL_ATTR_FAMILY_NAME, "nosuch"); },
         -KS_ENOENT},
        {"unknown id", [](client&, nlmsghdr* n) { mnl_attr_put_u16(n, CTRL_ATTR_FAMILY_ID, 999); },
         -KS_ENOENT},
        {"neither name nor id", [](client&, nlmsghdr*) {}, -KS_EINVAL},
        {"name whose NUL lies past 16 bytes",
         [](client&, nlmsghdr* n) { mnl_attr_put_strz(n, CTRL_ATTR_FAMILY_NAME, "a-name-of-20-chars."); },
         -KS_EINVAL},
        {"name without its NUL",
         [](client&, nlmsghdr* n) { mnl_attr_put(n, CTRL_ATTR_FAMILY_NAME, 8, kFamilyName); },
         -KS_EINVAL},
    };
    for (const auto& tc : cases) {
        client c;
        nlmsghdr* nlh = c.start(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, NLM_F_REQUEST);
        tc.fill(c, nlh);
        EXPECT_EQ(c.transact(c.message()), tc.error) << tc.what;
    }
}

TEST_F(ControllerTest, UnprivilegedTasksMayQuery)
{
    host::set_credentials({.net_admin = false, .dac_override = false, .netns = 0});
    client c;
    int err = 1;
    EXPECT_EQ(c.resolve(kFamilyName, nullptr, &err), family_id);
    EXPECT_EQ(err, 0);
}

TEST_F(ControllerTest, FamilyOfTheInitialNamespaceIsUnknownElsewhere)
{
    host::set_credentials({.net_admin = true, .dac_override = true, .netns = 7});
    client c;
    int err = 0;
    EXPECT_EQ(c.resolve(kFamilyName, nullptr, &err), 0);
    EXPECT_EQ(err, -KS_ENOENT);
    EXPECT_EQ(c.resolve("nlctrl", nullptr, &err), GENL_ID_CTRL) << "nlctrl exists everywhere";
}

TEST_F(ControllerTest, DumpListsEveryFamilyThenDone)
{
    client c;
    nlmsghdr* nlh = c.start(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, NLM_F_REQUEST | NLM_F_DUMP | NLM_F_ACK);
    uint32_t seq = nlh->nlmsg_seq;
    c.send(c.message());
    std::vector<bytes> replies = c.drain();
    ASSERT_GE(replies.size(), 2u);

    std::set<std::string> names;
    bool done = false;
    for (const bytes& d : replies) {
        size_t off = 0;
        while (off + sizeof(nlmsghdr) <= d.size()) {
            nlmsghdr h;
            std::memcpy(&h, d.data() + off, sizeof(h));
            EXPECT_EQ(h.nlmsg_seq, seq);
            EXPECT_TRUE(h.nlmsg_flags & NLM_F_MULTI);
            EXPECT_NE(h.nlmsg_type, NLMSG_ERROR) << "a dump is not acknowledged";
            if (h.nlmsg_type == NLMSG_DONE) {
                done = true;
                EXPECT_EQ(&d, &replies.back()) << "done comes last, on its own";
            } else {
                auto attrs = attrs_of(d, off);
                ASSERT_FALSE(attrs.empty());
                names.insert(reinterpret_cast<const char*>(attrs[0].second.data()));
            }
            off += NLMSG_ALIGN(h.nlmsg_len);
        }
    }
    EXPECT_TRUE(done);
    EXPECT_TRUE(names.count("nlctrl"));
    EXPECT_TRUE(names.count(kFamilyName));
}

TEST_F(ControllerTest, DumpFromAnotherNamespaceLeavesOutInitialOnlyFamilies)
{
    host::set_credentials({.net_admin = true, .dac_override = true, .netns = 3});
    client c;
    c.start(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, NLM_F_REQUEST | NLM_F_DUMP);
    c.send(c.message());
    std::string all;
    for (const bytes& d : c.drain())
        all.append(d.begin(), d.end());
    EXPECT_NE(all.find("nlctrl"), std::string::npos);
    EXPECT_EQ(all.find(kFamilyName), std::string::npos);
}

// Another family, announced on "notify" as it comes and goes.
const ks_genl_ops kOtherOps[] = {{1, 0, nullptr, [](ks_msg*, ks_genl_info*) { return 0; }}};
const ks_genl_multicast_group kOtherGroups[] = {{"solo"}};
ks_genl_family g_other = {"genlother", 1, 0, 0, 0, 0, kOtherOps, 1, kOtherGroups, 1, nullptr};

TEST_F(ControllerTest, NotifyGroupHearsFamiliesComeAndGo)
{
    client listener;
    ASSERT_EQ(listener.sock().add_membership(GENL_ID_CTRL), 0);
    ASSERT_EQ(ks_genl_register_family(&g_other), 0);
    client c;
    std::map<std::string, uint32_t> groups;
    uint16_t other = c.resolve("genlother", &groups);
    ASSERT_NE(other, 0);
    ASSERT_EQ(ks_genl_unregister_family(&g_other), 0);

    std::vector<uint8_t> cmds;
    for (const bytes& d : listener.drain()) {
        nlmsghdr h;
        std::memcpy(&h, d.data(), sizeof(h));
        EXPECT_EQ(h.nlmsg_type, GENL_ID_CTRL);
        EXPECT_EQ(h.nlmsg_seq, 0u);
        EXPECT_EQ(h.nlmsg_pid, 0u);
        cmds.push_back(d[16]);
        auto attrs = attrs_of(d);
        ASSERT_GE(attrs.size(), 2u);
        EXPECT_EQ(attrs[0].second, text("genlother", true));
        EXPECT_EQ(attrs[1].second, le<uint16_t>(other));
        if (d[16] == CTRL_CMD_NEWMCAST_GRP || d[16] == CTRL_CMD_DELMCAST_GRP) {
            ASSERT_EQ(attrs.size(), 3u);
            auto entry = nested_of(nested_of(attrs[2].second).at(0).second);
            ASSERT_EQ(entry.size(), 2u);
            EXPECT_EQ(u32_of(entry[0].second), groups["solo"]);
            EXPECT_EQ(entry[1].second, text("solo", true));
        }
    }
    EXPECT_EQ(cmds, (std::vector<uint8_t>{CTRL_CMD_NEWFAMILY, CTRL_CMD_NEWMCAST_GRP,
                                          CTRL_CMD_DELMCAST_GRP, CTRL_CMD_DELFAMILY}));
    EXPECT_EQ(c.resolve("genlother"), 0) << "gone after unregistration";
}

}  // namespace
}  // namespace genltest
