// Quotas: which rule a new record takes, when a client is reported over
// quota, and when the release sweep lets it go again.
#include <arpa/inet.h>

#include <cstring>

#include "core/quota.h"
#include "module/module.h"
#include "harness.h"
#include "status_lines.h"

namespace bwtest {
namespace {

using QuotaTest = module_test;

constexpr int64_t T = host::kBootTime;  // the load time: the sweep's first base

// Packets of at most 1500 bytes (and at least 20) adding up to `total`.
std::vector<uint16_t> split(uint64_t total)
{
    std::vector<uint16_t> out;
    while (total > 0) {
        uint64_t n = total < 1500 ? total : 1500;
        if (total - n > 0 && total - n < 20)
            n = total - 20;
        out.push_back(static_cast<uint16_t>(n));
        total -= n;
    }
    return out;
}

void upload(const std::string& ip, uint64_t total, const std::string& mac)
{
    for (uint16_t len : split(total))
        host::forward(host::ipv4_frame(ip, "8.8.8.8", len, mac));
}

void download(const std::string& ip, uint64_t total)
{
    for (uint16_t len : split(total))
        host::forward(host::ipv4_frame("8.8.8.8", ip, len));
}

// A packet that concerns no client: it only gives the hook a chance to sweep.
void stray() { host::forward(host::ipv4_frame("8.8.8.8", "8.8.4.4", 40)); }

void at(int64_t seconds) { host::clock_set(seconds); }

std::vector<event> of_kind(const std::vector<event>& es, int cmd)
{
    std::vector<event> out;
    for (const event& e : es)
        if (e.cmd == cmd)
            out.push_back(e);
    return out;
}

void expect_event(const event& e, int cmd, const std::string& ip, int64_t id, const std::string& mac)
{
    EXPECT_EQ(e.cmd, cmd);
    EXPECT_EQ(e.ip, ip);
    EXPECT_EQ(e.id, id);
    EXPECT_EQ(e.mac, mac);
}

// The 60-byte event with address, id and MAC.
bytes expected_event(uint16_t family, uint8_t cmd, const std::string& ip, uint32_t id,
                     const std::string& mac)
{
    bytes b(60, 0);
    uint32_t len = 60;
    std::memcpy(&b[0], &len, 4);
    std::memcpy(&b[4], &family, 2);
    b[16] = cmd;
    b[17] = 1;
    const uint8_t ip_hdr[] = {8, 0, BW_NL_ATTR_IP, 0};
    std::memcpy(&b[20], ip_hdr, 4);
    EXPECT_EQ(inet_pton(AF_INET, ip.c_str(), &b[24]), 1);
    const uint8_t id_hdr[] = {8, 0, BW_NL_ATTR_ID, 0};
    std::memcpy(&b[28], id_hdr, 4);
    std::memcpy(&b[32], &id, 4);
    const uint8_t mac_hdr[] = {22, 0, BW_NL_ATTR_MAC, 0};
    std::memcpy(&b[36], mac_hdr, 4);
    std::memcpy(&b[40], mac.c_str(), 18);  // with its NUL; 2 bytes of padding follow
    return b;
}

// A rule over a range of addresses with the given quotas in KiB.
rule range_rule(const std::string& from, const std::string& to, int64_t up_kib, int64_t down_kib)
{
    rule r;
    r.type = BW_MATCH_RANGE;
    r.ip_start = from;
    r.ip_end = to;
    r.up_kib = up_kib;
    r.down_kib = down_kib;
    return r;
}

TEST_F(QuotaTest, NewRecordTakesTheQuotasOfTheWinningRule)
{
    const std::string mac_rule_mac = "02:00:00:00:aa:01";
    rule by_mac{BW_MATCH_MAC, "", "", mac_rule_mac, 1, 0};
    rule by_ip_slot{BW_MATCH_IP, "192.168.1.5", "", "", 2, 0};
    rule by_ip_tree{BW_MATCH_IP, "192.168.2.5", "", "", 2, 0};
    // Last octets 2 to 49 in every third octet, since the last octet weighs most.
    rule by_range = range_rule("192.168.1.1", "192.168.2.50", 3, 0);

    struct {
        const char* name;
        const char* owner;  // the slot's owner, sent first; none for a slot client
        const char* client;
        std::string mac;
        uint64_t up_limit;  // 0: no rule covers the client
    } cases[] = {
        {"slot: MAC rule over address and range", nullptr, "192.168.1.5", mac_rule_mac, 1024},
        {"slot: address rule over range", nullptr, "192.168.1.5", "02:00:00:00:00:01", 2048},
        {"slot: range alone", nullptr, "192.168.1.6", "02:00:00:00:00:01", 3072},
        {"slot: MAC rule alone", nullptr, "192.168.1.60", mac_rule_mac, 1024},
        {"slot: no rule", nullptr, "192.168.1.60", "02:00:00:00:00:01", 0},
        {"tree: MAC rule over address and range", "192.168.9.5", "192.168.2.5", mac_rule_mac, 1024},
        {"tree: address rule over range", "192.168.9.5", "192.168.2.5", "02:00:00:00:00:01", 2048},
        {"tree: range alone", "192.168.9.5", "192.168.3.5", "02:00:00:00:00:01", 3072},
        {"tree: no rule", "192.168.9.60", "192.168.2.60", "02:00:00:00:00:01", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(mgr->gateway("192.168.0.0/16"), 0);  // clears the previous case
        ASSERT_EQ(mgr->start(), 0);
        // Oldest first: precedence does not follow age.
        ASSERT_EQ(mgr->rules({by_mac, by_ip_slot, by_ip_tree, by_range}), 0);
        if (c.owner)
            send(c.owner, "8.8.8.8", 40, "02:00:00:00:99:99");
        events->take();

        upload(c.client, c.up_limit ? c.up_limit : 8000, c.mac);
        EXPECT_TRUE(events->take().empty()) << "reported at or under its quota";
        send(c.client, "8.8.8.8", 20, c.mac);
        auto es = events->take();
        if (c.up_limit == 0) {
            EXPECT_TRUE(es.empty());
            continue;
        }
        ASSERT_EQ(es.size(), 1u);
        EXPECT_EQ(es[0].cmd, BW_NL_EVT_OVER_QUOTA);
        EXPECT_EQ(es[0].ip, c.client);
    }
}

TEST_F(QuotaTest, IdsGoToRuleMatchedRecordsInOrderOfCreation)
{
    run("192.168.0.0/16");
    std::vector<rule> rs;
    for (const char* ip : {"192.168.1.1", "192.168.1.2", "192.168.1.4", "192.168.2.1"})
        rs.push_back({BW_MATCH_IP, ip, "", "", 1, 0});
    ASSERT_EQ(mgr->rules(rs), 0);

    // In order of creation: 192.168.1.3 has no rule and takes no id;
    // 192.168.2.1 lives in the tree.
    struct {
        const char* ip;
        const char* mac;
    } created[] = {
        {"192.168.1.1", "02:00:00:00:00:01"}, {"192.168.1.2", "02:00:00:00:00:02"},
        {"192.168.1.3", "02:00:00:00:00:03"}, {"192.168.1.4", "02:00:00:00:00:04"},
        {"192.168.2.1", "02:00:00:00:02:01"},
    };
    for (const auto& c : created)
        send(c.ip, "8.8.8.8", 40, c.mac);
    EXPECT_TRUE(events->take().empty());

    // Over quota in another order; the tree client's creation left the slot
    // owner's id alone.
    struct {
        const char* ip;
        const char* mac;
        int64_t id;
    } expected[] = {
        {"192.168.2.1", "02:00:00:00:02:01", 40},
        {"192.168.1.1", "02:00:00:00:00:01", 10},
        {"192.168.1.4", "02:00:00:00:00:04", 30},
        {"192.168.1.2", "02:00:00:00:00:02", 20},
    };
    for (const auto& x : expected) {
        SCOPED_TRACE(x.ip);
        send(x.ip, "8.8.8.8", 1500, x.mac);
        auto es = events->take();
        ASSERT_EQ(es.size(), 1u);
        expect_event(es[0], BW_NL_EVT_OVER_QUOTA, x.ip, x.id, x.mac);
    }
    upload("192.168.1.3", 20000, "02:00:00:00:00:03");
    EXPECT_TRUE(events->take().empty()) << "a client without a rule has no quota";
}

TEST_F(QuotaTest, CountersAreComparedStrictlyAndReportedOnce)
{
    struct step {
        bool up;
        uint64_t bytes;
        size_t events;  // over-quota events the step sends
    };
    struct {
        const char* name;
        int64_t up_kib, down_kib;  // -1: attribute left out, 1 MiB
        std::vector<step> steps;
    } cases[] = {
        {"upload at its quota is not over it", 1024, 0,
         {{true, 1048576, 0}, {true, 20, 1}, {true, 30000, 0}, {false, 30000, 0}}},
        {"download at its quota is not over it", 0, 1,
         {{true, 20, 0}, {false, 1024, 0}, {false, 20, 1}, {false, 5000, 0}, {true, 5000, 0}}},
        {"download-only quota ignores uploads", 0, 1, {{true, 200000, 0}, {false, 1025, 1}}},
        {"upload-only quota ignores downloads", 1, 0, {{true, 20, 0}, {false, 200000, 0}, {true, 1100, 1}}},
        {"zero quotas are never reported", 0, 0, {{true, 300000, 0}, {false, 300000, 0}}},
        {"quotas left out are 1 MiB", -1, -1, {{true, 1048576, 0}, {false, 1048576, 0}, {false, 20, 1}}},
    };
    const std::string mac = "02:00:00:00:00:05";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(mgr->gateway("192.168.1.0/24"), 0);
        ASSERT_EQ(mgr->start(), 0);
        ASSERT_EQ(mgr->rules({{BW_MATCH_IP, "192.168.1.5", "", "", c.up_kib, c.down_kib}}), 0);
        events->take();
        size_t total = 0;
        for (size_t i = 0; i < c.steps.size(); i++) {
            const step& s = c.steps[i];
            if (s.up)
                upload("192.168.1.5", s.bytes, mac);
            else
                download("192.168.1.5", s.bytes);
            auto es = events->take();
            EXPECT_EQ(es.size(), s.events) << "step " << i;
            for (const event& e : es)
                expect_event(e, BW_NL_EVT_OVER_QUOTA, "192.168.1.5", 10, mac);
            total += es.size();
        }
        // The mark is what the report shows.
        download("192.168.1.5", 20);
        EXPECT_TRUE(events->take().empty());
        const auto lines = parse_status(read_status());
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].mark, total ? 1 : 0);
    }
}

TEST_F(QuotaTest, ACounterPastItsQuotaIsFoundByTheNextPacketEitherWay)
{
    // The packet that creates a tree node is not tested: its upload stays
    // over quota unreported until the next packet, here a download, which
    // tests both counters.
    struct {
        const char* name;
        int64_t down_kib;
        uint16_t download;
        const char* status;
    } cases[] = {
        {"the download passes its quota too: one event", 1, 1500, "192.168.2.7 02:00:00:00:02:07 1500 1500,1\n"},
        {"no download quota: the upload counter is found", 0, 20, "192.168.2.7 02:00:00:00:02:07 20 1500,1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run("192.168.0.0/16");
        ASSERT_EQ(mgr->rules({range_rule("192.168.1.1", "192.168.2.50", 1, c.down_kib)}), 0);
        send("192.168.1.7", "8.8.8.8", 40, "02:00:00:00:01:07");
        send("192.168.2.7", "8.8.8.8", 1500, "02:00:00:00:02:07");
        EXPECT_TRUE(events->take().empty());
        send("8.8.8.8", "192.168.2.7", c.download);
        auto es = events->take();
        ASSERT_EQ(es.size(), 1u);
        expect_event(es[0], BW_NL_EVT_OVER_QUOTA, "192.168.2.7", 20, "02:00:00:00:02:07");
        // Only the tree client is shown: the slot owner has no download.
        EXPECT_EQ(read_status(), c.status);
    }
}

TEST_F(QuotaTest, APacketThatChangesTheMacIsTestedAgainstTheQuota)
{
    // A new link-layer address takes the record's locked write (the slow
    // end of the packet path in the 32-bit form); the check still runs, in
    // a slot and in the tree, and the event names the new address.
    run("192.168.0.0/16");
    ASSERT_EQ(mgr->rules({range_rule("192.168.1.1", "192.168.2.50", 1, 1)}), 0);
    for (const char* ip : {"192.168.1.7", "192.168.2.7"}) {
        SCOPED_TRACE(ip);
        send(ip, "8.8.8.8", 40, "02:00:00:00:00:aa");
        send(ip, "8.8.8.8", 40, "02:00:00:00:00:aa");  // tested from here on in the tree too
        EXPECT_TRUE(events->take().empty());
        send(ip, "8.8.8.8", 1000, "02:00:00:00:00:bb");
        auto es = events->take();
        ASSERT_EQ(es.size(), 1u);
        EXPECT_EQ(es[0].cmd, BW_NL_EVT_OVER_QUOTA);
        EXPECT_EQ(es[0].ip, ip);
        EXPECT_EQ(es[0].mac, "02:00:00:00:00:bb");
    }
}

TEST_F(QuotaTest, SlotClientIsTestedOnItsFirstPacketTreeClientFromItsSecond)
{
    run("192.168.0.0/16");
    ASSERT_EQ(mgr->rules({range_rule("192.168.1.1", "192.168.2.50", 1, 0)}), 0);
    host::log_clear();

    send("192.168.1.5", "8.8.8.8", 1500, "02:00:00:00:00:05");
    auto es = events->take();
    ASSERT_EQ(es.size(), 1u);
    EXPECT_EQ(es[0].raw, expected_event(mgr->family_id(), BW_NL_EVT_OVER_QUOTA, "192.168.1.5", 10,
                                        "02:00:00:00:00:05"));
    EXPECT_EQ(host::log_text(), "send_client_info: 2 id:10 buf:02:00:00:00:00:05\n");

    send("192.168.2.5", "8.8.8.8", 1500, "02:00:00:00:02:05");
    EXPECT_TRUE(events->take().empty());
    send("192.168.2.5", "8.8.8.8", 20, "02:00:00:00:02:05");
    es = events->take();
    ASSERT_EQ(es.size(), 1u);
    expect_event(es[0], BW_NL_EVT_OVER_QUOTA, "192.168.2.5", 20, "02:00:00:00:02:05");
}

TEST(SweepTest, TheLowWordTestAgreesWithTheWholeTimeWithin68Years)
{
    struct moment {
        int64_t last, now;
        bool due;
    };
    const int64_t big = int64_t{1} << 33;  // times past 2^32 seconds
    const moment cases[] = {
        {T, T, false},
        {T, T + 1199, false},
        {T, T + 1200, true},
        {T, T - 1, true},  // the clock set back
        {big - 600, big + 599, false},
        {big - 600, big + 600, true},
        {big + 5, big - 5, true},
        {T, T + (int64_t{1} << 31) - 1, true},
        {T, T - (int64_t{1} << 31), true},
    };
    for (const moment& m : cases) {
        EXPECT_EQ(bw::sweep_due(m.last, m.now), m.due) << m.last << " -> " << m.now;
        EXPECT_EQ(bw::sweep_may_be_due(static_cast<uint32_t>(m.last), m.now), m.due) << m.last << " -> " << m.now;
    }
    // A jump of a whole 2^32 seconds and 500 more looks like 500 seconds on
    // the low words: due 700 seconds later than the whole time says.
    const int64_t jumped = T + (int64_t{1} << 32) + 500;
    EXPECT_TRUE(bw::sweep_due(T, jumped));
    EXPECT_FALSE(bw::sweep_may_be_due(static_cast<uint32_t>(T), jumped));
    EXPECT_TRUE(bw::sweep_may_be_due(static_cast<uint32_t>(T), jumped + 700));
}

TEST_F(QuotaTest, SweepFallsDueTwentyMinutesAfterTheLastOne)
{
    run("192.168.1.0/24");
    ASSERT_EQ(mgr->rules({range_rule("192.168.1.1", "192.168.1.254", 1, 0)}), 0);
    ASSERT_EQ(host::clock_now(), T);
    send("192.168.1.10", "8.8.8.8", 1500, "02:00:00:00:00:0a");
    ASSERT_EQ(of_kind(events->take(), BW_NL_EVT_OVER_QUOTA).size(), 1u);

    // The client, marked and silent since T, is released by the first sweep
    // that runs more than 1200 s later.  A sweep at the wrong moment shows as
    // an early release: at T+1201 if the first sweep came late, at T+2399 if
    // it came at T+1199.
    for (int64_t t : {T + 1199, T + 1200, T + 1201, T + 2399}) {
        SCOPED_TRACE(t - T);
        at(t);
        stray();
        EXPECT_TRUE(events->take().empty());
    }
    at(T + 2400);
    stray();
    auto es = events->take();
    ASSERT_EQ(es.size(), 1u);
    expect_event(es[0], BW_NL_EVT_RELEASE, "192.168.1.10", 10, "02:00:00:00:00:0a");
}

TEST_F(QuotaTest, TheHookCountingAtTheClocksCopySweepsWhenTheCopySaysItIsDue)
{
    // The kernel's fast call counts at the module's copy of the clock, which
    // the platform sets once per tick, and learns from the copy whether a
    // sweep may be due.
    run("192.168.1.0/24");
    ASSERT_EQ(mgr->rules({range_rule("192.168.1.1", "192.168.1.254", 1, 0)}), 0);
    send("192.168.1.10", "8.8.8.8", 1500, "02:00:00:00:00:0a");
    ASSERT_EQ(of_kind(events->take(), BW_NL_EVT_OVER_QUOTA).size(), 1u);
    auto single_at = [](int64_t t) {
        zevezodir_clock_set(t);
        host::packet p = host::ipv4_frame("192.168.1.20", "8.8.8.8", 40, "02:00:00:00:00:14");
        ks_rcu_read_lock();
        zevezodir_forward_single(p.bytes.data() + p.network_offset, 40, p.bytes.data() + p.mac_offset + 6);
        ks_rcu_read_unlock();
    };
    single_at(T + 1199);
    EXPECT_TRUE(events->take().empty());
    single_at(T + 1201);
    auto es = events->take();
    ASSERT_EQ(es.size(), 1u);
    expect_event(es[0], BW_NL_EVT_RELEASE, "192.168.1.10", 10, "02:00:00:00:00:0a");
    EXPECT_EQ(bw::sweep_hint.load(), 0) << "the sweep ran: the next is 1200 s away";
    // The clock set back a tick: due at once.
    single_at(T + 1100);
    EXPECT_EQ(bw::sweep_hint.load(), 0);
    // Every packet counted, whichever way it went.
    EXPECT_EQ(bw::record_bytes(&bw::speed[20].rec.w, bw::direction::up), 120u);
}

TEST_F(QuotaTest, SweepReleasesMarkedClientsIdleMoreThanTwentyMinutes)
{
    run("192.168.0.0/16");
    ASSERT_EQ(mgr->rules({range_rule("192.168.1.1", "192.168.2.50", 1, 0)}), 0);
    at(T + 1199);
    send("192.168.1.13", "8.8.8.8", 1500, "02:00:00:00:01:0d");  // id 10
    send("192.168.2.13", "8.8.8.8", 1500, "02:00:00:00:02:0d");  // tree, id 20
    send("192.168.2.13", "8.8.8.8", 20, "02:00:00:00:02:0d");
    at(T + 1200);  // this packet's sweep finds nobody idle
    send("192.168.1.12", "8.8.8.8", 1500, "02:00:00:00:01:0c");  // id 30
    send("8.8.8.8", "192.168.1.12", 100);
    auto es = events->take();
    ASSERT_EQ(es.size(), 3u);
    for (const event& e : es)
        EXPECT_EQ(e.cmd, BW_NL_EVT_OVER_QUOTA);

    at(T + 2400);
    stray();
    es = events->take();
    ASSERT_EQ(es.size(), 2u) << "idle 1201 s: released; idle 1200 s: kept";
    // The tree pass comes before the slots.
    EXPECT_EQ(es[0].raw, expected_event(mgr->family_id(), BW_NL_EVT_RELEASE, "192.168.2.13", 20,
                                        "02:00:00:00:02:0d"));
    EXPECT_EQ(es[1].raw, expected_event(mgr->family_id(), BW_NL_EVT_RELEASE, "192.168.1.13", 10,
                                        "02:00:00:00:01:0d"));
    // Only the marks changed.
    EXPECT_EQ(read_status(),
              "192.168.1.12 02:00:00:00:01:0c 100 1500,1\n"
              "192.168.2.13 02:00:00:00:02:0d 0 1520,0\n");
}

TEST_F(QuotaTest, ClockSetBackReleasesClientsSeenAfterTheNewTime)
{
    run("192.168.1.0/24");
    ASSERT_EQ(mgr->rules({range_rule("192.168.1.1", "192.168.1.254", 1, 0)}), 0);
    at(T + 100);
    send("192.168.1.10", "8.8.8.8", 1500, "02:00:00:00:00:0a");
    at(T + 1300);
    stray();  // a sweep: the client is idle 1200 s and stays marked
    at(T + 1310);
    send("192.168.1.11", "8.8.8.8", 1500, "02:00:00:00:00:0b");
    auto es = events->take();
    ASSERT_EQ(of_kind(es, BW_NL_EVT_OVER_QUOTA).size(), 2u);
    ASSERT_TRUE(of_kind(es, BW_NL_EVT_RELEASE).empty());

    at(T + 1250);  // before the last sweep: one runs at once
    stray();
    es = events->take();
    ASSERT_EQ(es.size(), 1u);
    expect_event(es[0], BW_NL_EVT_RELEASE, "192.168.1.11", 20, "02:00:00:00:00:0b");

    // The sweep moved its base to the new reading.
    at(T + 2449);
    stray();
    EXPECT_TRUE(events->take().empty());
    at(T + 2450);
    stray();
    es = events->take();
    ASSERT_EQ(es.size(), 1u);
    expect_event(es[0], BW_NL_EVT_RELEASE, "192.168.1.10", 10, "02:00:00:00:00:0a");
}

TEST_F(QuotaTest, ClockSteppedFarForwardReleasesEveryMarkedClient)
{
    run("192.168.0.0/16");
    ASSERT_EQ(mgr->rules({range_rule("192.168.1.1", "192.168.2.50", 1, 0)}), 0);
    send("192.168.1.10", "8.8.8.8", 1500, "02:00:00:00:01:0a");
    at(T + 500);
    send("192.168.1.11", "8.8.8.8", 1500, "02:00:00:00:01:0b");
    send("192.168.2.11", "8.8.8.8", 1500, "02:00:00:00:02:0b");
    send("192.168.2.11", "8.8.8.8", 20, "02:00:00:00:02:0b");
    ASSERT_EQ(events->take().size(), 3u);

    host::clock_step(1201);
    stray();
    auto es = events->take();
    ASSERT_EQ(es.size(), 3u);
    expect_event(es[0], BW_NL_EVT_RELEASE, "192.168.2.11", 30, "02:00:00:00:02:0b");
    expect_event(es[1], BW_NL_EVT_RELEASE, "192.168.1.10", 10, "02:00:00:00:01:0a");
    expect_event(es[2], BW_NL_EVT_RELEASE, "192.168.1.11", 20, "02:00:00:00:01:0b");
}

TEST_F(QuotaTest, ReleasedClientStillOverQuotaIsReportedWithItsNextPacket)
{
    struct {
        const char* name;
        const char* owner;
        const char* client;
        std::vector<uint16_t> crossing;  // uploads that take it over quota
    } cases[] = {
        {"slot", nullptr, "192.168.1.10", {1500}},
        {"tree", "192.168.1.10", "192.168.2.10", {1500, 20}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host::clock_set(T);
        ASSERT_EQ(mgr->gateway("192.168.0.0/16"), 0);
        ASSERT_EQ(mgr->start(), 0);
        ASSERT_EQ(mgr->rules({range_rule("192.168.1.1", "192.168.2.50", 1, 1)}), 0);
        if (c.owner)
            send(c.owner, "8.8.8.8", 40, "02:00:00:00:99:99");
        for (uint16_t len : c.crossing)
            send(c.client, "8.8.8.8", len, "02:00:00:00:00:0a");
        send("8.8.8.8", c.client, 1500);  // past the download quota too, while marked
        auto es = events->take();
        ASSERT_EQ(es.size(), 1u);
        const int64_t id = es[0].id;

        host::clock_step(5000);
        stray();
        es = events->take();
        ASSERT_EQ(es.size(), 1u);
        expect_event(es[0], BW_NL_EVT_RELEASE, c.client, id, "02:00:00:00:00:0a");

        // The counters stayed over their quotas: any counted packet reports
        // the client again, once.
        send("8.8.8.8", c.client, 20);
        send("8.8.8.8", c.client, 20);
        es = events->take();
        ASSERT_EQ(es.size(), 1u);
        expect_event(es[0], BW_NL_EVT_OVER_QUOTA, c.client, id, "02:00:00:00:00:0a");
        auto lines = parse_status(read_status());
        const status_line* line = find_line(lines, c.client);
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(line->mark, 1);
        EXPECT_EQ(line->down, 1540u);
    }
}

TEST_F(QuotaTest, ResetAndStopCommandsClearMarksWithoutEvents)
{
    struct {
        const char* name;
        int (manager::*command)();
        std::string report;    // right after the command
        bool reported_again;  // passing the quota again sends an event
    } cases[] = {
        {"reset", &manager::reset, "192.168.2.10 02:00:00:00:02:0a 0 0,0\n", true},
        {"stop", &manager::stop,
         "192.168.1.10 02:00:00:00:01:0a 100 1500,0\n"
         "192.168.2.10 02:00:00:00:02:0a 0 1520,0\n",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host::clock_set(T);
        ASSERT_EQ(mgr->gateway("192.168.0.0/16"), 0);
        ASSERT_EQ(mgr->start(), 0);
        ASSERT_EQ(mgr->rules({range_rule("192.168.1.1", "192.168.2.50", 1, 0)}), 0);
        send("192.168.1.10", "8.8.8.8", 1500, "02:00:00:00:01:0a");
        send("8.8.8.8", "192.168.1.10", 100);
        send("192.168.2.10", "8.8.8.8", 1500, "02:00:00:00:02:0a");
        send("192.168.2.10", "8.8.8.8", 20, "02:00:00:00:02:0a");
        ASSERT_EQ(events->take().size(), 2u);
        ASSERT_EQ(read_status(),
                  "192.168.1.10 02:00:00:00:01:0a 100 1500,1\n"
                  "192.168.2.10 02:00:00:00:02:0a 0 1520,1\n");

        ASSERT_EQ(((*mgr).*c.command)(), 0);
        EXPECT_TRUE(events->take().empty());
        EXPECT_EQ(read_status(), c.report);

        // No mark is left for a sweep to release.
        host::clock_step(5000);
        stray();
        EXPECT_TRUE(events->take().empty());

        send("192.168.1.10", "8.8.8.8", 1500, "02:00:00:00:01:0a");
        send("192.168.2.10", "8.8.8.8", 1500, "02:00:00:00:02:0a");
        auto es = events->take();
        if (!c.reported_again) {
            EXPECT_TRUE(es.empty());
            continue;
        }
        ASSERT_EQ(es.size(), 2u);
        expect_event(es[0], BW_NL_EVT_OVER_QUOTA, "192.168.1.10", 10, "02:00:00:00:01:0a");
        expect_event(es[1], BW_NL_EVT_OVER_QUOTA, "192.168.2.10", 20, "02:00:00:00:02:0a");
    }
}

}  // namespace
}  // namespace bwtest
