// Family registration: the checks it makes, the ids and group numbers it
// hands out, and unregistration that takes the family's groups along.
#include <set>

#include "genl_fixture.h"

namespace genltest {
namespace {

int noop(ks_msg*, ks_genl_info*) { return 0; }

const ks_genl_ops kOneOp[] = {{1, 0, nullptr, noop}};
const ks_genl_ops kDuplicateCmds[] = {{1, 0, nullptr, noop}, {2, 0, nullptr, noop}, {1, 0, nullptr, noop}};
const ks_genl_ops kNoHandler[] = {{1, 0, nullptr, nullptr}};
const ks_genl_multicast_group kEmptyGroupName[] = {{""}};
const ks_genl_multicast_group kLongGroupName[] = {{"sixteen-chars-xx"}};
const ks_genl_multicast_group kThreeGroups[] = {{"a"}, {"b"}, {"c"}};

ks_genl_family family(const char* name, const ks_genl_ops* ops = kOneOp, unsigned n_ops = 1,
                      const ks_genl_multicast_group* groups = nullptr, unsigned n_groups = 0)
{
    return ks_genl_family{name, 1, 0, 0, 0, 0, ops, n_ops, groups, n_groups, nullptr};
}

using RegistrationTest = FamilyTest;

TEST_F(RegistrationTest, TakenNameIsRefused)
{
    ks_genl_family again = family(kFamilyName);
    EXPECT_EQ(ks_genl_register_family(&again), -KS_EEXIST);
    EXPECT_EQ(again.platform, nullptr);
    ks_genl_family ctrl = family("nlctrl");
    EXPECT_EQ(ks_genl_register_family(&ctrl), -KS_EEXIST);
    client c;
    EXPECT_EQ(c.resolve(kFamilyName), family_id) << "the first registration stands";
}

TEST_F(RegistrationTest, InvalidFamiliesAreRefused)
{
    struct {
        const char* what;
        ks_genl_family f;
    } cases[] = {
        {"empty name", family("")},
        {"name of 16 characters", family("sixteen-chars-xx")},
        {"two ops with one command", family("dupcmd", kDuplicateCmds, 3)},
        {"op without handler", family("nohandler", kNoHandler, 1)},
        {"ops missing", family("noops", nullptr, 1)},
        {"group without a name", family("emptygrp", kOneOp, 1, kEmptyGroupName, 1)},
        {"group name of 16 characters", family("longgrp", kOneOp, 1, kLongGroupName, 1)},
    };
    for (auto& tc : cases) {
        EXPECT_EQ(ks_genl_register_family(&tc.f), -KS_EINVAL) << tc.what;
        EXPECT_EQ(tc.f.platform, nullptr) << tc.what;
    }
    client c;
    for (const char* name : {"dupcmd", "nohandler", "emptygrp", "longgrp"})
        EXPECT_EQ(c.resolve(name), 0) << name;
}

TEST_F(RegistrationTest, IdsAndGroupNumbersAreUniqueAndAvoidReservedOnes)
{
    ks_genl_family fams[] = {
        family("fam-a", kOneOp, 1, kThreeGroups, 3),
        family("fam-b", kOneOp, 1, kThreeGroups, 3),
        family("fam-c"),
    };
    std::set<uint16_t> ids{family_id, GENL_ID_CTRL};
    std::set<uint32_t> groups{GENL_ID_CTRL};
    client c;
    std::map<std::string, uint32_t> g;
    c.resolve(kFamilyName, &g);
    for (const auto& [name, id] : g)
        groups.insert(id);
    for (auto& f : fams) {
        ASSERT_EQ(ks_genl_register_family(&f), 0) << f.name;
        uint16_t id = c.resolve(f.name, &g);
        EXPECT_TRUE(ids.insert(id).second) << f.name << " got a taken id " << id;
        EXPECT_NE(id, 17);
        EXPECT_NE(id, 18);
        EXPECT_EQ(g.size(), f.n_mcgrps);
        for (const auto& [name, gid] : g) {
            EXPECT_TRUE(groups.insert(gid).second) << f.name << "/" << name << " got a taken group";
            EXPECT_GE(gid, 2u);
            EXPECT_TRUE(gid < 16 || gid > 18) << gid;
        }
    }
    for (auto& f : fams)
        EXPECT_EQ(ks_genl_unregister_family(&f), 0) << f.name;
}

TEST_F(RegistrationTest, FreedNumbersAreHandedOutAgain)
{
    ks_genl_family f = family("fam-again", kOneOp, 1, kThreeGroups, 3);
    client c;
    std::map<std::string, uint32_t> first, second;
    ASSERT_EQ(ks_genl_register_family(&f), 0);
    uint16_t id = c.resolve(f.name, &first);
    ASSERT_EQ(ks_genl_unregister_family(&f), 0);
    EXPECT_EQ(f.platform, nullptr);
    ASSERT_EQ(ks_genl_register_family(&f), 0);
    EXPECT_EQ(c.resolve(f.name, &second), id) << "the id search starts where it last stopped";
    EXPECT_EQ(first, second) << "the lowest free run of group numbers";
    EXPECT_EQ(ks_genl_unregister_family(&f), 0);
}

TEST_F(RegistrationTest, UnregisteringAnUnknownFamilyFails)
{
    ks_genl_family never = family("never");
    EXPECT_EQ(ks_genl_unregister_family(&never), -KS_ENOENT);
}

TEST_F(RegistrationTest, UnregistrationEndsRequestsAndMemberships)
{
    client c;
    std::map<std::string, uint32_t> groups;
    c.resolve(kFamilyName, &groups);
    client listener;
    ASSERT_EQ(listener.sock().add_membership(groups["first"]), 0);

    ASSERT_EQ(ks_genl_unregister_family(&g_family), 0);
    c.start(family_id, CMD_RECORD, NLM_F_REQUEST);
    EXPECT_EQ(c.transact(c.message()), -KS_ENOENT);

    // Registered anew, the family gets the same group back, but the old
    // listener is no longer a member of it.
    ASSERT_EQ(ks_genl_register_family(&g_family), 0);
    std::map<std::string, uint32_t> again;
    c.resolve(kFamilyName, &again);
    ASSERT_EQ(again, groups);
    ks_msg* msg = ks_genlmsg_new(0, KS_GFP_KERNEL);
    ASSERT_NE(msg, nullptr);
    void* hdr = ks_genlmsg_put(msg, 0, 0, &g_family, 0, 2);
    ks_genlmsg_end(msg, hdr);
    EXPECT_EQ(ks_genlmsg_multicast(&g_family, msg, 0, 0, KS_GFP_KERNEL), -KS_ESRCH);
    EXPECT_EQ(listener.sock().pending(), 0u);
}

}  // namespace
}  // namespace genltest
