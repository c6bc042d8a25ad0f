// Counting forwarded packets, seen through the status file.
#include <atomic>

#include "harness.h"
#include "status_lines.h"

namespace bwtest {
namespace {

using AccountingTest = module_test;

TEST_F(AccountingTest, NothingIsCountedBeforeStartAndGateway)
{
    send("192.168.1.5", "8.8.8.8", 60);
    ASSERT_EQ(mgr->gateway("192.168.1.0/24"), 0);
    send("192.168.1.5", "8.8.8.8", 60);
    send("8.8.8.8", "192.168.1.5", 100);
    EXPECT_EQ(read_status(), "");

    ASSERT_EQ(mgr->start(), 0);
    send("192.168.1.5", "8.8.8.8", 60);
    send("8.8.8.8", "192.168.1.5", 100);
    EXPECT_EQ(read_status(), "192.168.1.5 02:00:00:00:00:01 100 60,0\n");
}

TEST_F(AccountingTest, StartWithoutGatewayCountsNothing)
{
    ASSERT_EQ(mgr->start(), 0);
    ASSERT_EQ(mgr->start(), 0);
    send("192.168.1.5", "8.8.8.8", 60);
    send("8.8.8.8", "192.168.1.5", 100);
    ASSERT_EQ(mgr->gateway("192.168.1.0/24"), 0);
    send("8.8.8.8", "192.168.1.5", 100);
    EXPECT_EQ(read_status(), "");
}

TEST_F(AccountingTest, UploadCreatesTheRecordAndDownloadKeepsItsMac)
{
    run("192.168.1.0/24");
    EXPECT_EQ(send("192.168.1.5", "8.8.8.8", 60, "00:11:22:aa:bb:cc"), KS_NF_ACCEPT);
    EXPECT_EQ(send("8.8.8.8", "192.168.1.5", 1500, "66:66:66:66:66:66"), KS_NF_ACCEPT);
    EXPECT_EQ(read_status(), "192.168.1.5 00:11:22:aa:bb:cc 1500 60,0\n");
}

TEST_F(AccountingTest, DownloadsBeforeTheFirstUploadAreNotCounted)
{
    run("192.168.1.0/24");
    send("8.8.8.8", "192.168.1.7", 900);
    EXPECT_EQ(read_status(), "");
    send("192.168.1.7", "8.8.8.8", 40);
    send("8.8.8.8", "192.168.1.7", 900);
    EXPECT_EQ(read_status(), "192.168.1.7 02:00:00:00:00:01 900 40,0\n");
}

TEST_F(AccountingTest, TrafficInsideTheLanIsUploadOfItsSource)
{
    run("192.168.1.0/24");
    send("192.168.1.6", "8.8.8.8", 20, "02:00:00:00:00:06");  // 192.168.1.6 has a record
    send("192.168.1.5", "192.168.1.6", 300, "02:00:00:00:00:05");
    send("8.8.8.8", "192.168.1.5", 50);
    send("8.8.8.8", "192.168.1.6", 70);
    EXPECT_EQ(read_status(),
              "192.168.1.5 02:00:00:00:00:05 50 300,0\n"
              "192.168.1.6 02:00:00:00:00:06 70 20,0\n");
}

TEST_F(AccountingTest, SubnetWithHostBitsOutsideItsMaskMatchesNothing)
{
    ASSERT_EQ(mgr->gateway("192.168.1.1/24"), 0);
    ASSERT_EQ(mgr->start(), 0);
    send("192.168.1.5", "8.8.8.8", 60);
    send("8.8.8.8", "192.168.1.5", 60);
    send("192.168.1.1", "8.8.8.8", 60);
    EXPECT_EQ(read_status(), "");
}

TEST_F(AccountingTest, EmptyMaskCountsEverySourceAsUpload)
{
    run("0.0.0.0/0");
    // Remote hosts become clients too; the tree shows whatever was counted.
    send("10.0.0.9", "8.8.8.8", 100, "02:00:00:00:00:09");
    send("8.8.4.9", "10.0.0.9", 200, "02:00:00:00:00:99");  // upload of 8.8.4.9, in the tree
    EXPECT_EQ(read_status(), "8.8.4.9 02:00:00:00:00:99 0 200,0\n");
}

TEST_F(AccountingTest, ClientsSharingALastOctetGetSlotAndTree)
{
    run("192.168.0.0/16");
    send("192.168.1.10", "8.8.8.8", 100, "02:00:00:00:01:0a");
    send("192.168.2.10", "8.8.8.8", 200, "02:00:00:00:02:0a");
    send("8.8.8.8", "192.168.1.10", 1000);
    send("8.8.8.8", "192.168.2.10", 2000);
    send("192.168.2.10", "8.8.8.8", 25, "02:00:00:00:02:0a");
    EXPECT_EQ(read_status(),
              "192.168.1.10 02:00:00:00:01:0a 1000 100,0\n"
              "192.168.2.10 02:00:00:00:02:0a 2000 225,0\n");

    // The slot stays with its owner after the owner falls silent.
    host::clock_step(1201);
    send("192.168.2.10", "8.8.8.8", 27, "02:00:00:00:02:0a");
    EXPECT_EQ(read_status(), "192.168.2.10 02:00:00:00:02:0a 2000 252,0\n");
}

TEST_F(AccountingTest, TreeIsListedByLastOctetFirstAfterAllSlots)
{
    run("0.0.0.0/0");
    for (const char* owner : {"172.16.0.1", "172.16.0.2", "172.16.0.3", "172.16.0.4"}) {
        send(owner, "8.8.8.8", 20);
        send("8.8.8.8", owner, 20);  // the destination is no client: source counts
    }
    send("10.0.0.3", "1.1.1.1", 30, "02:00:00:00:00:03");
    send("192.168.1.2", "1.1.1.1", 40, "02:00:00:00:00:02");
    send("192.168.2.1", "1.1.1.1", 50, "02:00:00:00:00:01");
    auto lines = parse_status(read_status());
    ASSERT_EQ(lines.size(), 3u);  // slot clients have downloaded nothing
    EXPECT_EQ(lines[0].ip, "192.168.2.1");
    EXPECT_EQ(lines[1].ip, "192.168.1.2");
    EXPECT_EQ(lines[2].ip, "10.0.0.3");
}

// 0.0.0.0 is never a client, whether slot 0 is empty or owned: no record,
// no id, no event, and the next owner of slot 0 starts from zero; a packet
// from it to a client is that client's download, as from any outside host.
TEST_F(AccountingTest, ZeroAddressIsNeverAClient)
{
    const rule low_quota{BW_MATCH_RANGE, "0.0.0.0", "0.0.255.255", "", 1, 1};
    for (bool slot_owned : {false, true}) {
        SCOPED_TRACE(slot_owned ? "slot 0 owned" : "slot 0 empty");
        run("0.0.0.0/8");  // clears the previous case
        ASSERT_EQ(mgr->rules({low_quota}), 0);
        if (slot_owned) {
            send("0.0.2.0", "8.8.8.8", 40, "02:00:00:00:02:00");
            send("8.8.8.8", "0.0.2.0", 30);
        }
        events->take();

        send("0.0.0.0", "8.8.8.8", 1500, "02:00:00:00:00:00");
        send("8.8.8.8", "0.0.0.0", 1500);
        EXPECT_TRUE(events->take().empty());
        send("0.0.1.0", "8.8.8.8", 60, "02:00:00:00:01:00");
        send("8.8.8.8", "0.0.1.0", 70);
        send("0.0.0.0", "0.0.1.0", 25, "02:00:00:00:00:00");  // the client's download
        EXPECT_EQ(read_status(), slot_owned ? "0.0.2.0 02:00:00:00:02:00 30 40,0\n"
                                              "0.0.1.0 02:00:00:00:01:00 95 60,0\n"
                                            : "0.0.1.0 02:00:00:00:01:00 95 60,0\n");
    }
}

TEST_F(AccountingTest, ClientTakesItsNewMacWithItsNextUpload)
{
    run("192.168.1.0/24");
    send("192.168.1.5", "8.8.8.8", 60, "00:00:00:00:00:aa");
    send("8.8.8.8", "192.168.1.5", 100);
    send("192.168.1.5", "8.8.8.8", 40, "00:00:00:00:00:bb");
    EXPECT_EQ(read_status(), "192.168.1.5 00:00:00:00:00:bb 100 100,0\n");
}

TEST_F(AccountingTest, ZeroMacClientsAreCountedButNotListed)
{
    run("192.168.0.0/16");
    send("192.168.1.4", "8.8.8.8", 60, "00:00:00:00:00:00");
    send("8.8.8.8", "192.168.1.4", 100);
    send("192.168.2.4", "8.8.8.8", 60, "00:00:00:00:00:00");  // the tree
    EXPECT_EQ(read_status(), "");
    // Still counted: the next real address shows every byte.
    send("192.168.1.4", "8.8.8.8", 40, "00:00:00:00:00:44");
    EXPECT_EQ(read_status(), "192.168.1.4 00:00:00:00:00:44 100 100,0\n");
}

TEST_F(AccountingTest, PacketWithoutEthernetHeaderIsCountedAndKeepsAKnownMac)
{
    run("192.168.0.0/16");
    EXPECT_EQ(host::forward(host::ipv4_bare("192.168.1.8", "8.8.8.8", 300)), KS_NF_ACCEPT);
    send("8.8.8.8", "192.168.1.8", 500);
    EXPECT_EQ(read_status(), "") << "no link-layer address known yet";
    send("192.168.1.8", "8.8.8.8", 20, "02:00:00:00:00:08");
    EXPECT_EQ(read_status(), "192.168.1.8 02:00:00:00:00:08 500 320,0\n");
    host::forward(host::ipv4_bare("192.168.1.8", "8.8.8.8", 30));
    EXPECT_EQ(read_status(), "192.168.1.8 02:00:00:00:00:08 500 350,0\n");

    // The same for a client in the tree.
    host::forward(host::ipv4_bare("192.168.2.8", "8.8.8.8", 40));
    send("192.168.2.8", "8.8.8.8", 20, "02:00:00:00:02:08");
    host::forward(host::ipv4_bare("192.168.2.8", "8.8.8.8", 40));
    EXPECT_EQ(read_status(),
              "192.168.1.8 02:00:00:00:00:08 500 350,0\n"
              "192.168.2.8 02:00:00:00:02:08 0 100,0\n");
}

TEST_F(AccountingTest, TruncatedIpv4HeaderIsNotRead)
{
    run("192.168.1.0/24");
    host::packet p = host::ipv4_frame("192.168.1.5", "8.8.8.8", 60);
    p.bytes.resize(p.network_offset + 16);  // cut inside the destination address
    EXPECT_EQ(host::forward(p), KS_NF_ACCEPT);
    EXPECT_EQ(read_status(), "");
}

// A firewall hook earlier in the chain that drops some packets.
std::atomic<int> dropped;
unsigned drop_666(const ks_u8*, unsigned, unsigned len, const ks_u8*, ks_s64, unsigned)
{
    if (len == 666) {
        dropped++;
        return KS_NF_DROP;
    }
    return KS_NF_ACCEPT;
}

TEST_F(AccountingTest, PacketsDroppedByAnEarlierHookAreNotCounted)
{
    ks_nf_hook_ops firewall = {drop_666, KS_NFPROTO_IPV4, KS_NF_INET_FORWARD, 0, nullptr, nullptr};
    ASSERT_EQ(ks_nf_register_hook(&firewall), 0);
    run("192.168.1.0/24");
    send("192.168.1.5", "8.8.8.8", 60);
    EXPECT_EQ(send("192.168.1.5", "8.8.8.8", 666), KS_NF_DROP);
    EXPECT_EQ(send("8.8.8.8", "192.168.1.5", 666), KS_NF_DROP);
    send("8.8.8.8", "192.168.1.5", 100);
    ks_nf_unregister_hook(&firewall);
    EXPECT_EQ(dropped.load(), 2);
    EXPECT_EQ(read_status(), "192.168.1.5 02:00:00:00:00:01 100 60,0\n");
}

TEST_F(AccountingTest, LargePacketsAddUpPastThirtyTwoBits)
{
    run("192.168.1.0/24");
    send("192.168.1.5", "8.8.8.8", 65535);
    for (int i = 0; i < 70000; i++)
        send("8.8.8.8", "192.168.1.5", 65535);
    auto lines = parse_status(read_status());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].down, 65535ull * 70000ull);  // past 2^32
    EXPECT_EQ(lines[0].up, 65535u);
}

}  // namespace
}  // namespace bwtest
