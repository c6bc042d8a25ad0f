// Usage given back after a reload (command 10) and rules re-applied after a
// change of configuration (command 11).
#include "daemon_fixture.h"

namespace bwtest {
namespace {

using RestoreTest = daemon_test;
using ReapplyTest = daemon_test;

::manager::restore_request restore(const std::string& a, const std::string& m, uint64_t down, uint64_t up)
{
    return {ip(a), mac(m), down, up};
}

TEST_F(RestoreTest, CreatesRecordsAsTheirFirstUploadWouldAndChecksTheirQuotas)
{
    run("192.168.0.0/16");
    // Ranges weigh the last octet most: this one covers the last octets 1
    // to 100 in the third octets 1 and 2.
    ASSERT_EQ(mgr->rules({{BW_MATCH_RANGE, "192.168.1.1", "192.168.2.100", "", 10, 20},
                          {BW_MATCH_MAC, "", "", "02:00:00:00:00:aa", 1, 1}}),
              0);
    const int64_t now = host::clock_now();
    std::vector<::manager::restore_request> clients = {
        restore("192.168.1.7", "02:00:00:00:00:07", 5000, 3000),  // slot 7, under its quotas
        restore("192.168.2.7", "02:00:00:00:01:07", 100, 20000),  // tree, past its upload quota
        restore("192.168.1.8", "02:00:00:00:00:aa", 0, 0),        // the MAC rule wins
        restore("192.168.3.200", "02:00:00:00:00:09", 7, 9),      // no rule
    };
    daemon->restore(clients);

    auto a = record_of("192.168.1.7");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->store, ::manager::record_store::slot);
    EXPECT_EQ(a->mac, mac("02:00:00:00:00:07"));
    EXPECT_EQ(a->down_bytes, 5000u);
    EXPECT_EQ(a->up_bytes, 3000u);
    EXPECT_EQ(a->up_limit, 10u * 1024);
    EXPECT_EQ(a->down_limit, 20u * 1024);
    EXPECT_EQ(a->id, 10u);
    EXPECT_EQ(a->last_seen, now);
    EXPECT_FALSE(a->over_quota);

    auto b = record_of("192.168.2.7");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->store, ::manager::record_store::tree);
    EXPECT_EQ(b->id, 20u);
    EXPECT_TRUE(b->over_quota);
    auto c = record_of("192.168.1.8");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->up_limit, 1024u);
    EXPECT_EQ(c->id, 30u);
    auto d = record_of("192.168.3.200");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->up_limit, 0u);
    EXPECT_EQ(d->id, 0u) << "no rule, no id";

    std::vector<event> es = events->take();
    ASSERT_EQ(es.size(), 1u);
    EXPECT_EQ(es[0].cmd, BW_NL_EVT_OVER_QUOTA);
    EXPECT_EQ(es[0].ip, "192.168.2.7");
    EXPECT_EQ(es[0].id, 20);
    EXPECT_EQ(es[0].mac, "02:00:00:00:01:07");

    // The next rule-matched client gets the next id: restore took ids in order.
    send("192.168.1.50", "8.8.8.8", 100);
    EXPECT_EQ(record_of("192.168.1.50")->id, 40u);
}

TEST_F(RestoreTest, AddsToAnExistingRecordAndKeepsItsIdentity)
{
    run("192.168.1.0/24");
    ASSERT_EQ(mgr->rules({{BW_MATCH_IP, "192.168.1.4", "", "", 2, 0}}), 0);
    send("192.168.1.4", "8.8.8.8", 1000, "02:00:00:00:00:04");
    send("8.8.8.8", "192.168.1.4", 400);
    const int64_t seen = host::clock_now();
    host::clock_step(30);
    daemon->restore(restore("192.168.1.4", "02:00:00:00:99:99", 10, 1500));
    auto r = record_of("192.168.1.4");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->up_bytes, 2500u);
    EXPECT_EQ(r->down_bytes, 410u);
    EXPECT_EQ(r->mac, mac("02:00:00:00:00:04")) << "the MAC of its latest packet stays";
    EXPECT_EQ(r->last_seen, seen) << "a restore is not traffic";
    EXPECT_EQ(r->id, 10u);
    EXPECT_TRUE(r->over_quota) << "2500 bytes up is past 2 KiB";
    ASSERT_EQ(events->take().size(), 1u);
}

TEST_F(RestoreTest, RefusesBadContainersAndKeepsThoseBeforeThem)
{
    auto container = [](std::vector<attr> inner) { return nest_attr(1, std::move(inner)); };
    auto good = [&](const std::string& a) {
        return container({ip_attr(BW_RECORD_ATTR_IP, a), raw_attr(BW_RECORD_ATTR_MAC, bytes(6, 2)),
                          u64_attr(BW_RECORD_ATTR_UP_BYTES, 77)});
    };
    // No subnet yet: every address lies outside it.
    EXPECT_EQ(mgr->command(BW_NL_CMD_RESTORE, {nest_attr(BW_NL_ATTR_RECORDS, {good("10.0.0.1")})}), -KS_EINVAL);
    run("10.0.0.0/24");

    struct bad_case {
        const char* what;
        attr container;
    };
    std::vector<bad_case> cases = {
        {"outside the subnet", good("10.0.1.1")},
        {"no address", container({raw_attr(BW_RECORD_ATTR_MAC, bytes(6, 2))})},
        {"no MAC", container({ip_attr(BW_RECORD_ATTR_IP, "10.0.0.9")})},
        {"a 5-byte MAC", container({ip_attr(BW_RECORD_ATTR_IP, "10.0.0.9"), raw_attr(BW_RECORD_ATTR_MAC, bytes(5, 2))})},
        {"a 7-byte MAC", container({ip_attr(BW_RECORD_ATTR_IP, "10.0.0.9"), raw_attr(BW_RECORD_ATTR_MAC, bytes(7, 2))})},
        {"a 3-byte address", container({raw_attr(BW_RECORD_ATTR_IP, bytes(3, 10)), raw_attr(BW_RECORD_ATTR_MAC, bytes(6, 2))})},
        {"4-byte up bytes", container({ip_attr(BW_RECORD_ATTR_IP, "10.0.0.9"), raw_attr(BW_RECORD_ATTR_MAC, bytes(6, 2)),
                                       u32_attr(BW_RECORD_ATTR_UP_BYTES, 5)})},
    };
    for (size_t i = 0; i < cases.size(); i++) {
        std::string first = "10.0.0." + std::to_string(100 + i);
        std::string after = "10.0.0." + std::to_string(200 + i);
        EXPECT_EQ(mgr->command(BW_NL_CMD_RESTORE,
                               {nest_attr(BW_NL_ATTR_RECORDS, {good(first), cases[i].container, good(after)})}),
                  -KS_EINVAL)
            << cases[i].what;
        EXPECT_TRUE(record_of(first)) << cases[i].what << ": the container before it stays restored";
        EXPECT_FALSE(record_of(after)) << cases[i].what << ": the containers after it are not read";
    }
    EXPECT_EQ(mgr->command(BW_NL_CMD_RESTORE), -KS_EINVAL) << "no records attribute";
    EXPECT_EQ(mgr->command(BW_NL_CMD_RESTORE, {nest_attr(BW_NL_ATTR_RECORDS, {})}), 0) << "nothing to restore";
}

TEST_F(RestoreTest, ATreeNodeThatCannotBeAllocatedIsOutOfMemory)
{
    run("10.0.0.0/16");
    send("10.0.0.3", "8.8.8.8", 100);
    host::slab_fail();
    EXPECT_EQ(mgr->command(BW_NL_CMD_RESTORE,
                           {nest_attr(BW_NL_ATTR_RECORDS, {nest_attr(1, {ip_attr(BW_RECORD_ATTR_IP, "10.0.1.3"),
                                                                        raw_attr(BW_RECORD_ATTR_MAC, bytes(6, 1))})})}),
              -KS_ENOMEM);
    host::slab_fail_clear();
    EXPECT_EQ(daemon->records().size(), 1u);
}

TEST_F(ReapplyTest, RecordsTakeTodaysQuotasKeepTheirUsageAndMarksFollow)
{
    run("192.168.1.0/24");
    ASSERT_EQ(mgr->rules({{BW_MATCH_RANGE, "192.168.1.1", "192.168.1.254", "", 1, 1}}), 0);
    send("192.168.1.2", "8.8.8.8", 1500, "02:00:00:00:00:02");  // past 1 KiB: marked
    send("192.168.1.3", "8.8.8.8", 800, "02:00:00:00:00:03");   // under it
    send("192.168.1.4", "8.8.8.8", 800, "02:00:00:00:00:04");   // under it
    ASSERT_EQ(events->take().size(), 1u);
    auto before = daemon->records();

    // The new configuration, as a manager installs it: the old rules
    // dropped (which clears the marks and quotas), the new ones added.  .2
    // gets room, .3 no upload quota and the default download quota, no
    // rule covers .4.
    ASSERT_EQ(mgr->stop(), 0);
    ASSERT_EQ(mgr->rules({{BW_MATCH_IP, "192.168.1.2", "", "", 10, 10},
                          {BW_MATCH_IP, "192.168.1.3", "", "", 0, -1}}),
              0);
    daemon->reapply_rules();
    EXPECT_TRUE(events->take().empty()) << "no record is past a quota now";

    auto after = daemon->records();
    ASSERT_EQ(after.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(after[i].up_bytes, before[i].up_bytes) << "usage stays";
        EXPECT_EQ(after[i].id, before[i].id) << "ids stay";
        EXPECT_EQ(after[i].last_seen, before[i].last_seen);
    }
    EXPECT_EQ(after[0].up_limit, 10u * 1024);
    EXPECT_EQ(after[0].down_limit, 10u * 1024);
    EXPECT_FALSE(after[0].over_quota);
    EXPECT_EQ(after[1].up_limit, 0u) << "no upload quota for .3";
    EXPECT_EQ(after[1].down_limit, BW_QUOTA_DEFAULT_BYTES);
    EXPECT_EQ(after[2].up_limit, 0u) << "no rule covers .4";
    EXPECT_EQ(after[2].down_limit, 0u);
}

TEST_F(ReapplyTest, ALowerQuotaReportsAndAHigherOneReleases)
{
    run("192.168.0.0/16");
    // .1.2 in its slot, .2.3 in the tree (slot 3 belongs to .1.3).
    ASSERT_EQ(mgr->rules({{BW_MATCH_IP, "192.168.1.2", "", "", 1, 0}, {BW_MATCH_IP, "192.168.2.3", "", "", 4, 0}}), 0);
    send("192.168.1.3", "8.8.8.8", 100, "02:00:00:00:00:03");
    send("192.168.1.2", "8.8.8.8", 1500, "02:00:00:00:00:02");  // over 1 KiB: marked
    send("192.168.2.3", "8.8.8.8", 1500, "02:00:00:00:01:03");  // under 4 KiB
    ASSERT_EQ(events->take().size(), 1u);
    ASSERT_EQ(record_of("192.168.2.3")->store, ::manager::record_store::tree);

    // Rules added later stand before the older ones: the quotas swap.
    ASSERT_EQ(mgr->rules({{BW_MATCH_IP, "192.168.1.2", "", "", 4, 0}, {BW_MATCH_IP, "192.168.2.3", "", "", 1, 0}}), 0);
    daemon->reapply_rules();
    std::vector<event> es = events->take();
    ASSERT_EQ(es.size(), 2u);
    // The tree is walked first.
    EXPECT_EQ(es[0].cmd, BW_NL_EVT_OVER_QUOTA);
    EXPECT_EQ(es[0].ip, "192.168.2.3");
    EXPECT_EQ(es[1].cmd, BW_NL_EVT_RELEASE);
    EXPECT_EQ(es[1].ip, "192.168.1.2");
    EXPECT_FALSE(record_of("192.168.1.2")->over_quota);
    EXPECT_TRUE(record_of("192.168.2.3")->over_quota);
    EXPECT_EQ(record_of("192.168.2.3")->up_limit, 1024u);

    // Nothing changed since: a second reapply sends nothing.
    daemon->reapply_rules();
    EXPECT_TRUE(events->take().empty());
}

}  // namespace
}  // namespace bwtest
