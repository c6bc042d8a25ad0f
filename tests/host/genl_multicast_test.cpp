// Multicast to a family's groups: who gets a copy, what the sender hears
// back, and socket behaviour around it (memberships, truncating receive).
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "genl_fixture.h"
#include "module/host/internal.h"

namespace genltest {
namespace {

class MulticastTest : public FamilyTest {
protected:
    void SetUp() override
    {
        FamilyTest::SetUp();
        client c;
        c.resolve(kFamilyName, &groups);
        ASSERT_EQ(groups.size(), 2u);
    }

    // An event of `len` attribute bytes, finished.
    static ks_msg* event(uint8_t cmd, size_t len = 4)
    {
        ks_msg* msg = ks_genlmsg_new(ks_genlmsg_default_size(), KS_GFP_ATOMIC);
        EXPECT_NE(msg, nullptr);
        void* hdr = ks_genlmsg_put(msg, 0, 0, &g_family, 0, cmd);
        bytes payload(len, cmd);
        EXPECT_EQ(ks_nla_put(msg, A_ANY, static_cast<int>(len), payload.data()), 0);
        ks_genlmsg_end(msg, hdr);
        return msg;
    }

    std::map<std::string, uint32_t> groups;
};

TEST_F(MulticastTest, ReachesTheGroupsMembersOnly)
{
    client first_a, first_b, second, none;
    ASSERT_EQ(first_a.sock().add_membership(groups["first"]), 0);
    ASSERT_EQ(first_b.sock().add_membership(groups["first"]), 0);
    ASSERT_EQ(second.sock().add_membership(groups["second"]), 0);

    size_t live = host::slab_live();
    ks_msg* msg = event(2);
    EXPECT_EQ(ks_genlmsg_multicast(&g_family, msg, 0, 0, KS_GFP_ATOMIC), 0);
    EXPECT_EQ(host::slab_live(), live) << "the buffer is consumed";

    for (client* c : {&first_a, &first_b}) {
        std::vector<bytes> got = c->drain();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].size(), 28u);
        EXPECT_EQ(got[0][16], 2);
    }
    EXPECT_EQ(second.sock().pending(), 0u);
    EXPECT_EQ(none.sock().pending(), 0u);

    EXPECT_EQ(ks_genlmsg_multicast(&g_family, event(3), 0, 1, KS_GFP_ATOMIC), 0);
    EXPECT_EQ(first_a.sock().pending(), 0u);
    EXPECT_EQ(second.drain().size(), 1u);
}

TEST_F(MulticastTest, NoListenerIsEsrchAndStillConsumes)
{
    client elsewhere_member;
    size_t live = host::slab_live();
    ks_msg* msg = event(2);
    EXPECT_EQ(ks_genlmsg_multicast(&g_family, msg, 0, 0, KS_GFP_ATOMIC), -KS_ESRCH);
    EXPECT_EQ(host::slab_live(), live);

    // A member that left hears nothing either.
    ASSERT_EQ(elsewhere_member.sock().add_membership(groups["first"]), 0);
    ASSERT_EQ(elsewhere_member.sock().drop_membership(groups["first"]), 0);
    EXPECT_EQ(ks_genlmsg_multicast(&g_family, event(2), 0, 0, KS_GFP_ATOMIC), -KS_ESRCH);
    EXPECT_EQ(elsewhere_member.sock().pending(), 0u);
}

TEST_F(MulticastTest, ReachesTheInitialNamespaceOnly)
{
    host::set_credentials({.net_admin = true, .dac_override = true, .netns = 4});
    client foreign;
    host::set_credentials({});
    ASSERT_EQ(foreign.sock().add_membership(groups["first"]), 0);
    EXPECT_EQ(ks_genlmsg_multicast(&g_family, event(2), 0, 0, KS_GFP_ATOMIC), -KS_ESRCH);
    EXPECT_EQ(foreign.sock().pending(), 0u);
}

TEST_F(MulticastTest, SenderPortIsLeftOut)
{
    client a, b;
    ASSERT_EQ(a.sock().add_membership(groups["first"]), 0);
    ASSERT_EQ(b.sock().add_membership(groups["first"]), 0);
    EXPECT_EQ(ks_genlmsg_multicast(&g_family, event(2), a.portid(), 0, KS_GFP_ATOMIC), 0);
    EXPECT_EQ(a.sock().pending(), 0u);
    EXPECT_EQ(b.sock().pending(), 1u);
    b.drain();
    EXPECT_EQ(ks_genlmsg_multicast(&g_family, event(2), b.portid(), 0, KS_GFP_ATOMIC), 0);
    EXPECT_EQ(ks_genlmsg_multicast(&g_family, event(2), a.portid(), 0, KS_GFP_ATOMIC), 0);
    EXPECT_EQ(a.sock().pending(), 1u);
    EXPECT_EQ(b.sock().pending(), 1u);
}

TEST_F(MulticastTest, GroupOutsideTheFamilyIsRefusedAndConsumed)
{
    size_t live = host::slab_live();
    ks_msg* msg = event(2);
    EXPECT_EQ(ks_genlmsg_multicast(&g_family, msg, 0, 2, KS_GFP_ATOMIC), -KS_EINVAL);
    EXPECT_EQ(host::slab_live(), live);
}

TEST_F(MulticastTest, AtomicMulticastNeverSleeps)
{
    // Under a spin lock with bottom halves off, as the module's packet
    // path sends its events: a sleeping call would abort the test.
    client listener;
    ASSERT_EQ(listener.sock().add_membership(groups["first"]), 0);
    host::detail::local_bh_disable();
    ks_read_lock_bh(&ks_module_rwlock);
    ks_msg* msg = event(2);
    int rc = ks_genlmsg_multicast(&g_family, msg, 0, 0, KS_GFP_ATOMIC);
    ks_read_unlock_bh(&ks_module_rwlock);
    host::detail::local_bh_enable();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(listener.sock().pending(), 1u);
}

TEST(NlSocket, MembershipOfGroupNumbersOutsideTheTableIsRefused)
{
    host::nl_socket s;
    EXPECT_EQ(s.add_membership(0), -KS_EINVAL);
    EXPECT_EQ(s.add_membership(65), -KS_EINVAL) << "64 groups while no family needs more";
    EXPECT_EQ(s.drop_membership(0), -KS_EINVAL);
    EXPECT_EQ(s.add_membership(64), 0) << "a number no family holds yet may be joined";
    EXPECT_EQ(s.drop_membership(64), 0);
    EXPECT_EQ(s.drop_membership(63), 0) << "leaving a group never joined is no error";
}

TEST(NlSocket, PortIdsAreTheProcessIdThenNegative)
{
    // No other socket is open between tests.
    auto first = std::make_unique<host::nl_socket>();
    host::nl_socket second, third;
    EXPECT_EQ(first->port_id(), static_cast<uint32_t>(getpid()));
    EXPECT_GE(static_cast<int32_t>(second.port_id()) * -1, 4097);
    EXPECT_GE(static_cast<int32_t>(third.port_id()) * -1, 4097);
    EXPECT_NE(second.port_id(), third.port_id());
    first.reset();
    host::nl_socket fourth;
    EXPECT_EQ(fourth.port_id(), static_cast<uint32_t>(getpid())) << "free again";
}

TEST_F(MulticastTest, RecvTruncatesAndEmptyQueueIsEagain)
{
    client listener;
    ASSERT_EQ(listener.sock().add_membership(groups["first"]), 0);
    ASSERT_EQ(ks_genlmsg_multicast(&g_family, event(2, 40), 0, 0, KS_GFP_ATOMIC), 0);
    ASSERT_EQ(ks_genlmsg_multicast(&g_family, event(3, 4), 0, 0, KS_GFP_ATOMIC), 0);
    uint8_t small[10];
    EXPECT_EQ(listener.sock().recv(small, sizeof(small)), 10) << "cut to the buffer";
    EXPECT_EQ(small[0], 64);
    bytes next = listener.recv();
    ASSERT_EQ(next.size(), 28u) << "the rest of the first datagram is gone";
    EXPECT_EQ(next[16], 3);
    uint8_t buf[64];
    EXPECT_EQ(listener.sock().recv(buf, sizeof(buf)), -EAGAIN);
}

}  // namespace
// The tag of an event built by event(cmd, len): its payload's first byte.
uint8_t tag_of(const bytes& datagram) { return datagram.size() > 24 ? datagram[24] : 0; }

TEST_F(MulticastTest, AFullSocketDropsMulticastsAndReportsEnobufsOnceBeforeItsQueue)
{
    client small, roomy;
    // SO_RCVBUF of 4096 gives a limit of 8192 bytes: two events of some
    // 4.3 KiB each are queued, since a socket takes one while it is within
    // its limit, and the third finds it over.
    small.sock().set_receive_buffer(4096);
    ASSERT_EQ(small.sock().receive_buffer(), 8192u);
    for (client* c : {&small, &roomy})
        ASSERT_EQ(c->sock().add_membership(groups["first"]), 0);
    auto send_tagged = [&](uint8_t tag) {
        ks_msg* msg = ks_genlmsg_new(ks_genlmsg_default_size(), KS_GFP_ATOMIC);
        void* hdr = ks_genlmsg_put(msg, 0, 0, &g_family, 0, 2);
        EXPECT_EQ(ks_nla_put(msg, A_ANY, 1, &tag), 0);
        ks_genlmsg_end(msg, hdr);
        return ks_genlmsg_multicast(&g_family, msg, 0, 0, KS_GFP_ATOMIC);
    };
    // A member without room makes the multicast -ENOBUFS, whoever else got it.
    for (uint8_t tag = 1; tag <= 5; tag++)
        EXPECT_EQ(send_tagged(tag), tag <= 2 ? 0 : -ENOBUFS) << "tag " << int(tag);
    EXPECT_EQ(small.sock().pending(), 2u);
    EXPECT_EQ(small.sock().drops(), 3u);
    EXPECT_EQ(roomy.sock().pending(), 5u);

    uint8_t buf[256];
    EXPECT_EQ(small.sock().recv(buf, sizeof(buf)), -ENOBUFS) << "reported before the queue";
    EXPECT_EQ(tag_of(small.recv()), 1);
    // Congested until the queue has run empty: still dropped.
    EXPECT_EQ(send_tagged(6), -ENOBUFS);
    EXPECT_EQ(tag_of(small.recv()), 2);
    EXPECT_EQ(small.sock().recv(buf, sizeof(buf)), -EAGAIN) << "ENOBUFS is reported once";
    EXPECT_EQ(small.sock().drops(), 4u);

    // Drained: multicasts are taken again, and a new overflow is reported anew.
    for (uint8_t tag = 7; tag <= 9; tag++)
        EXPECT_EQ(send_tagged(tag), tag <= 8 ? 0 : -ENOBUFS) << "tag " << int(tag);
    EXPECT_EQ(small.sock().recv(buf, sizeof(buf)), -ENOBUFS);
    EXPECT_EQ(tag_of(small.recv()), 7);
    EXPECT_EQ(tag_of(small.recv()), 8);
    EXPECT_TRUE(small.recv().empty());
    EXPECT_EQ(roomy.drain().size(), 9u);
}

TEST_F(MulticastTest, RepliesReachACongestedSocket)
{
    client c;
    c.sock().set_receive_buffer(0);
    ASSERT_EQ(c.sock().receive_buffer(), 2304u) << "SOCK_MIN_RCVBUF";
    ASSERT_EQ(c.sock().add_membership(groups["first"]), 0);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(ks_genlmsg_multicast(&g_family, event(2), 0, 0, KS_GFP_ATOMIC), i == 0 ? 0 : -ENOBUFS);
    EXPECT_EQ(c.sock().pending(), 1u);
    c.start(family_id, CMD_RECORD, NLM_F_REQUEST | NLM_F_ACK);
    ASSERT_EQ(c.send(c.message()), long(c.message().size()));
    EXPECT_EQ(c.sock().pending(), 2u) << "the acknowledgement is queued";
    uint8_t buf[256];
    EXPECT_EQ(c.sock().recv(buf, sizeof(buf)), -ENOBUFS);
    c.recv();
    EXPECT_EQ(parse_ack(c.recv()).error, 0);
}

TEST(NlSocket, ReceiveBufferIsDoubledLikeSoRcvbuf)
{
    host::nl_socket s;
    EXPECT_EQ(s.receive_buffer(), 212992u) << "net.core.rmem_default";
    s.set_receive_buffer(10000);
    EXPECT_EQ(s.receive_buffer(), 20000u);
    s.set_receive_buffer(100);
    EXPECT_EQ(s.receive_buffer(), 2304u);
}

}  // namespace genltest
