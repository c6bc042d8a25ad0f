// IPv6 counted per device once a manager names the LAN's interface
// (command 17): uploads by Ethernet source, downloads through the addresses
// learned from uploads, device records for devices without IPv4.
#include "daemon_fixture.h"
#include "processors.h"
#include "status_lines.h"

namespace bwtest {
namespace {

constexpr int kLan = 3;
constexpr int kWan = 2;
constexpr const char* kServer = "2001:db8:ffff::1";
constexpr const char* kMacA = "02:00:00:00:00:0a";
constexpr const char* kMacB = "02:00:00:00:00:0b";

unsigned up6(const std::string& src, const std::string& mac, uint16_t len)
{
    return host::forward(host::ipv6_frame(src, kServer, len, mac, kLan, kWan));
}

unsigned down6(const std::string& dst, uint16_t len)
{
    return host::forward(host::ipv6_frame(kServer, dst, len, "02:00:00:00:00:fe", kWan, kLan));
}

class Ipv6Test : public daemon_test {
protected:
    void SetUp() override
    {
        daemon_test::SetUp();
        run("192.168.1.0/24");
        daemon->set_ipv6_lan(kLan);
    }

    std::optional<::manager::record_state> device_record(const std::string& text)
    {
        for (const auto& r : daemon->records())
            if (r.store == ::manager::record_store::device && r.mac == mac(text))
                return r;
        return std::nullopt;
    }
};

TEST_F(Ipv6Test, NothingIsCountedWhileOffAndIpv4StaysAsItWas)
{
    daemon->set_ipv6_lan(0);
    send("192.168.1.5", "8.8.8.8", 100, kMacA);
    ASSERT_EQ(up6("2001:db8:1::5", kMacA, 1000), KS_NF_ACCEPT);
    ASSERT_EQ(down6("2001:db8:1::5", 1000), KS_NF_ACCEPT);
    auto records = daemon->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].up_bytes, 100u);
    EXPECT_EQ(records[0].down6_bytes + records[0].up6_bytes, 0u);
    auto s = daemon->state();
    EXPECT_EQ(s.ipv6_lan, 0u);
    EXPECT_EQ(s.ipv6_unattributed_down + s.ipv6_unattributed_up, 0u);
    EXPECT_EQ(s.ipv6_devices, 0u);
}

TEST_F(Ipv6Test, ADeviceWithAnIpv4RecordIsChargedThereBothWays)
{
    send("192.168.1.5", "8.8.8.8", 100, kMacA);
    up6("2001:db8:1::5", kMacA, 1000);
    down6("2001:db8:1::5", 3000);
    send("8.8.8.8", "192.168.1.5", 200);
    auto r = record_of("192.168.1.5");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->up_bytes, 1100u);
    EXPECT_EQ(r->down_bytes, 3200u);
    EXPECT_EQ(r->up6_bytes, 1000u);
    EXPECT_EQ(r->down6_bytes, 3000u);
    EXPECT_FALSE(device_record(kMacA)) << "the device has its IPv4 record";
    // The status file's lines stay IPv4 lines, now with the IPv6 bytes in.
    auto lines = parse_status(read_status());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].down, 3200u);
}

TEST_F(Ipv6Test, DownloadsFindEveryLearnedAddressUntilItIdles)
{
    send("192.168.1.5", "8.8.8.8", 100, kMacA);
    const std::string stable = "2001:db8:1::5", privacy = "2001:db8:1:0:1234:5678:9abc:def0";
    up6(stable, kMacA, 100);
    up6(privacy, kMacA, 100);
    up6("2001:db8:1::b", kMacB, 100);  // another device
    down6(stable, 1000);
    down6(privacy, 2000);
    down6("2001:db8:1::b", 500);
    down6("2001:db8:1::99", 700);  // never uploaded: nobody's
    EXPECT_EQ(record_of("192.168.1.5")->down6_bytes, 3000u);
    EXPECT_EQ(device_record(kMacB)->down_bytes, 500u);
    EXPECT_EQ(daemon->state().ipv6_unattributed_down, 700u);

    // The privacy address rotates: the old one sends no more and idles out.
    const std::string next = "2001:db8:1:0:aaaa:bbbb:cccc:dddd";
    host::clock_step(BW_IPV6_ADDRESS_IDLE);
    up6(stable, kMacA, 100);
    up6(next, kMacA, 100);
    down6(privacy, 4000);  // still within the idle limit
    host::clock_step(1);
    down6(privacy, 8000);
    down6(next, 16000);
    down6(stable, 32000);
    EXPECT_EQ(record_of("192.168.1.5")->down6_bytes, 3000u + 4000 + 16000 + 32000);
    EXPECT_EQ(daemon->state().ipv6_unattributed_down, 700u + 8000);
}

TEST_F(Ipv6Test, AnAddressThatMovesToAnotherDeviceFollowsIt)
{
    const std::string addr = "2001:db8:1::7";
    up6(addr, kMacA, 100);
    down6(addr, 1000);
    up6(addr, kMacB, 100);
    down6(addr, 2000);
    EXPECT_EQ(device_record(kMacA)->down_bytes, 1000u);
    EXPECT_EQ(device_record(kMacB)->down_bytes, 2000u);
}

TEST_F(Ipv6Test, ADeviceWithoutIpv4HasARecordOfItsOwnWithTheQuotaOfItsMacRule)
{
    ASSERT_EQ(mgr->rules({{BW_MATCH_MAC, "", "", kMacB, 0, 4}}), 0);  // 4 KiB down
    up6("2001:db8:1::b", kMacB, 100);
    auto d = device_record(kMacB);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->ip, ip("0.0.0.0"));
    EXPECT_EQ(d->up_bytes, 100u);
    EXPECT_EQ(d->up6_bytes, 100u);
    EXPECT_EQ(d->down_limit, 4096u);
    EXPECT_NE(d->id, 0u);
    EXPECT_EQ(daemon->state().ipv6_devices, 1u);
    EXPECT_EQ(read_status(), "") << "the status file lists IPv4 records only";

    events->take();
    down6("2001:db8:1::b", 4000);
    EXPECT_TRUE(events->take().empty());
    down6("2001:db8:1::b", 200);
    auto evs = events->take();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].cmd, BW_NL_EVT_OVER_QUOTA);
    EXPECT_EQ(evs[0].ip, "") << "a device record's event names no IPv4 address";
    EXPECT_EQ(evs[0].mac, kMacB);
    EXPECT_EQ(evs[0].id, int64_t(d->id));
    EXPECT_TRUE(device_record(kMacB)->over_quota);
}

TEST_F(Ipv6Test, IpvFourAndSixTogetherCrossOneQuota)
{
    ASSERT_EQ(mgr->rules({{BW_MATCH_IP, "192.168.1.5", "", "", 0, 64}}), 0);  // 64 KiB down
    send("192.168.1.5", "8.8.8.8", 100, kMacA);
    up6("2001:db8:1::5", kMacA, 100);
    for (int i = 0; i < 22; i++)
        send("8.8.8.8", "192.168.1.5", 1500);  // 33,000
    for (int i = 0; i < 21; i++)
        down6("2001:db8:1::5", 1500);  // 31,500: 64,500, not yet past 65,536
    EXPECT_FALSE(record_of("192.168.1.5")->over_quota);
    events->take();
    down6("2001:db8:1::5", 1500);
    EXPECT_TRUE(record_of("192.168.1.5")->over_quota);
    auto evs = events->take();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].ip, "192.168.1.5");
}

TEST_F(Ipv6Test, BytesFromNoKnownDeviceAreKeptApart)
{
    host::packet bare = host::ipv6_frame("2001:db8:1::5", kServer, 300, kMacA, kLan, kWan);
    bare.mac_offset = -1;  // no Ethernet header recorded
    host::forward(bare);
    host::forward(host::ipv6_frame("2001:db8:1::5", kServer, 400, kMacA, 7, kWan));  // not from the LAN
    host::forward(host::ipv6_frame("2001:db8:1::5", kServer, 40, kMacA, kLan, kWan));
    auto s = daemon->state();
    EXPECT_EQ(s.ipv6_unattributed_up, 300u);
    EXPECT_EQ(device_record(kMacA)->up_bytes, 40u) << "an interface other than the LAN's is neither way";
}

TEST_F(Ipv6Test, ADeviceFirstSeenOverIpv6MovesToItsIpv4RecordOnceOneTurnsUp)
{
    up6("2001:db8:1::5", kMacA, 100);
    send("192.168.1.5", "8.8.8.8", 50, kMacA);
    up6("2001:db8:1::5", kMacA, 200);  // searched again only a minute later
    host::clock_step(60);
    up6("2001:db8:1::5", kMacA, 400);
    down6("2001:db8:1::5", 800);
    auto d = device_record(kMacA);
    ASSERT_TRUE(d) << "it keeps the bytes it counted";
    EXPECT_EQ(d->up_bytes, 300u);
    auto r = record_of("192.168.1.5");
    EXPECT_EQ(r->up_bytes, 450u);
    EXPECT_EQ(r->up6_bytes, 400u);
    EXPECT_EQ(r->down6_bytes, 800u);
    // Taken empty, a device record that is no longer its device's is left out.
    daemon->take_counters();
    EXPECT_FALSE(device_record(kMacA));
}

TEST_F(Ipv6Test, TakeResetAndRestoreCoverDeviceRecordsAndIpv6Parts)
{
    send("192.168.1.5", "8.8.8.8", 100, kMacA);
    up6("2001:db8:1::5", kMacA, 1000);
    up6("2001:db8:1::b", kMacB, 2000);
    std::vector<::manager::record_state> taken = daemon->take_counters();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].up_bytes, 1100u);
    EXPECT_EQ(taken[0].up6_bytes, 1000u);
    EXPECT_EQ(taken[1].store, ::manager::record_store::device);
    EXPECT_EQ(taken[1].up_bytes, 2000u);
    for (const auto& r : daemon->records())
        EXPECT_EQ(r.up_bytes + r.up6_bytes, 0u);

    up6("2001:db8:1::5", kMacA, 40);
    up6("2001:db8:1::b", kMacB, 50);
    ASSERT_EQ(mgr->reset(), 0);
    for (const auto& r : daemon->records())
        EXPECT_EQ(r.up_bytes + r.up6_bytes, 0u);

    // After a reload of the subnet the daemon gives both their usage back.
    run("192.168.1.0/24");
    EXPECT_TRUE(daemon->records().empty());
    ::manager::restore_request v4{ip("192.168.1.5"), mac(kMacA), 0, 1100, 0, 1000};
    ::manager::restore_request dev{ip("0.0.0.0"), mac(kMacB), 0, 2000};
    daemon->restore(std::vector{v4, dev});
    EXPECT_EQ(record_of("192.168.1.5")->up_bytes, 1100u);
    EXPECT_EQ(device_record(kMacB)->up_bytes, 2000u);
    EXPECT_EQ(record_of("192.168.1.5")->up6_bytes, 1000u) << "the part stays with the record's device, made by the restore";
    up6("2001:db8:1::5", kMacA, 45);
    EXPECT_EQ(record_of("192.168.1.5")->up6_bytes, 1045u);
    EXPECT_EQ(record_of("192.168.1.5")->up_bytes, 1145u);
}

TEST_F(Ipv6Test, AfterAReloadRestoreGivesBackIpv6PartsAndDeviceRecords)
{
    reload_module();
    events = std::make_unique<listener>(mgr->group_id());
    run("192.168.1.0/24");
    ASSERT_EQ(mgr->rules({{BW_MATCH_MAC, "", "", kMacB, 0, 2}}), 0);  // 2 KiB down
    daemon->set_ipv6_lan(kLan);
    ::manager::restore_request mixed{ip("192.168.1.5"), mac(kMacA), 7000, 3000, 5000, 1000};
    ::manager::restore_request device{ip("0.0.0.0"), mac(kMacB), 2500, 10, 2500, 10};
    daemon->restore(std::vector{mixed, device});
    auto r = record_of("192.168.1.5");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->down_bytes, 7000u);
    EXPECT_EQ(r->down6_bytes, 5000u);
    EXPECT_EQ(r->up6_bytes, 1000u);
    EXPECT_FALSE(device_record(kMacA)) << "the restore made the device of the IPv4 record";
    auto d = device_record(kMacB);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->down_bytes, 2500u);
    EXPECT_EQ(d->down6_bytes, 2500u);
    EXPECT_EQ(d->down_limit, 2048u);
    EXPECT_TRUE(d->over_quota) << "restored past its MAC rule's quota";
    auto evs = events->take();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].mac, kMacB);
    EXPECT_EQ(daemon->state().ipv6_devices, 2u);

    // Traffic after the restore adds on; a second restore adds again.
    up6("2001:db8:1::5", kMacA, 100);
    down6("2001:db8:1::5", 200);
    r = record_of("192.168.1.5");
    EXPECT_EQ(r->down6_bytes, 5200u);
    EXPECT_EQ(r->up6_bytes, 1100u);
    EXPECT_EQ(r->up_bytes, 3100u);
    daemon->restore(mixed);
    EXPECT_EQ(record_of("192.168.1.5")->down6_bytes, 10200u);
}

TEST_F(Ipv6Test, RestoreRefusesAPartAboveItsTotalAndOldRequestsStayAsTheyWere)
{
    // An IPv4-only manager's restore, also with IPv6 counted: no IPv6 part.
    daemon->restore({ip("192.168.1.7"), mac(kMacA), 900, 100});
    auto r = record_of("192.168.1.7");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->down_bytes, 900u);
    EXPECT_EQ(r->down6_bytes + r->up6_bytes, 0u);
    EXPECT_EQ(daemon->state().ipv6_devices, 0u) << "no device made without a part";

    struct {
        const char* what;
        ::manager::restore_request req;
    } bad[] = {
        {"down part above its total", {ip("192.168.1.8"), mac(kMacB), 100, 0, 101, 0}},
        {"up part above its total", {ip("192.168.1.8"), mac(kMacB), 0, 5, 0, 6}},
        {"device record's up part", {ip("0.0.0.0"), mac(kMacB), 0, 0, 0, 1}},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.what);
        EXPECT_THROW(daemon->restore(std::vector{::manager::restore_request{ip("192.168.1.9"), mac(kMacA), 1, 1},
                                                 c.req}),
                     ::manager::error);
        EXPECT_FALSE(record_of("192.168.1.8")) << "nothing of the failing container";
        EXPECT_FALSE(device_record(kMacB));
    }
    EXPECT_EQ(record_of("192.168.1.9")->down_bytes, 3u) << "the container before each failure stays restored";
    // With IPv6 off the part is not kept: no device is made for it.
    daemon->set_ipv6_lan(0);
    daemon->restore({ip("192.168.1.10"), mac(kMacB), 50, 0, 50, 0});
    EXPECT_EQ(record_of("192.168.1.10")->down_bytes, 50u);
    EXPECT_EQ(daemon->state().ipv6_devices, 0u);
}

TEST_F(Ipv6Test, TurningOffKeepsTheRecordsAndCountsNoMore)
{
    up6("2001:db8:1::b", kMacB, 100);
    daemon->set_ipv6_lan(0);
    up6("2001:db8:1::b", kMacB, 100);
    EXPECT_EQ(device_record(kMacB)->up_bytes, 100u);
    EXPECT_EQ(daemon->state().ipv6_lan, 0u);
    // Restoring a device record needs IPv6 counted.
    EXPECT_THROW(daemon->restore({ip("0.0.0.0"), mac(kMacB), 1, 1}), ::manager::error);
}

TEST_F(Ipv6Test, ADeviceRecordIsReleasedWhenIdleAndTakesNewRulesOnReapply)
{
    ASSERT_EQ(mgr->rules({{BW_MATCH_MAC, "", "", kMacB, 1, 0}}), 0);  // 1 KiB up
    up6("2001:db8:1::b", kMacB, 1500);
    ASSERT_TRUE(device_record(kMacB)->over_quota);
    ASSERT_EQ(mgr->stop(), 0);
    ASSERT_EQ(mgr->rules({{BW_MATCH_MAC, "", "", kMacB, 2, 0}}), 0);
    daemon->reapply_rules();
    EXPECT_EQ(device_record(kMacB)->up_limit, 2048u);

    up6("2001:db8:1::b", kMacB, 1000);
    ASSERT_TRUE(device_record(kMacB)->over_quota);
    events->take();
    host::clock_step(2 * 1200 + 1);
    send("192.168.1.9", "8.8.8.8", 60);  // any packet runs the due sweep
    EXPECT_FALSE(device_record(kMacB)->over_quota);
    auto evs = events->take();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].cmd, BW_NL_EVT_RELEASE);
    EXPECT_EQ(evs[0].mac, kMacB);
}

TEST_F(Ipv6Test, ConcurrentProcessorsCountEveryIpv6ByteOnce)
{
    // Half the devices dual-stack, half IPv6 only; every processor sends for
    // every device, first uploads racing to make the devices.
    const int devices = 16;
    auto mac_of = [](int i) {
        char m[18];
        snprintf(m, sizeof(m), "02:00:00:00:01:%02x", i);
        return std::string(m);
    };
    auto addr_of = [](int i, unsigned cpu) { return "2001:db8:1::" + std::to_string(i) + ":" + std::to_string(cpu); };
    for (int i = 0; i < devices; i += 2)
        send("192.168.1." + std::to_string(10 + i), "8.8.8.8", 100, mac_of(i));
    const unsigned cpus = processors();
    const int rounds = 200;
    auto len_of = [](unsigned cpu, int round, int dev) { return uint16_t(40 + (cpu * 7 + round * 13 + dev) % 1400); };
    on_every_processor(cpus, [&](unsigned cpu) {
        for (int r = 0; r < rounds; r++)
            for (int d = 0; d < devices; d++) {
                up6(addr_of(d, cpu), mac_of(d), len_of(cpu, r, d));
                down6(addr_of(d, cpu), len_of(cpu, r, d) + 1);
                if (d % 2 == 0)
                    send("8.8.8.8", "192.168.1." + std::to_string(10 + d), 60);
            }
    });
    for (int d = 0; d < devices; d++) {
        uint64_t up = 0, down = 0;
        for (unsigned cpu = 0; cpu < cpus; cpu++)
            for (int r = 0; r < rounds; r++) {
                up += len_of(cpu, r, d);
                down += len_of(cpu, r, d) + 1u;
            }
        SCOPED_TRACE(d);
        if (d % 2 == 0) {
            auto r = record_of("192.168.1." + std::to_string(10 + d));
            EXPECT_EQ(r->up6_bytes, up);
            EXPECT_EQ(r->up_bytes, up + 100);
            EXPECT_EQ(r->down6_bytes, down);
            EXPECT_EQ(r->down_bytes, down + 60ull * cpus * rounds);
        } else {
            auto r = device_record(mac_of(d));
            ASSERT_TRUE(r);
            EXPECT_EQ(r->up_bytes, up);
            EXPECT_EQ(r->down_bytes, down);
        }
    }
    auto s = daemon->state();
    EXPECT_EQ(s.ipv6_devices, unsigned(devices));
    EXPECT_EQ(s.ipv6_unattributed_down + s.ipv6_unattributed_up, 0u);
}

}  // namespace
}  // namespace bwtest
