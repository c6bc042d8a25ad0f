// Message buffers: the kernel's sizes, header and attribute layout,
// padding, the tailroom checks, cancel, and buffers counted by the slab.
#include "genl_fixture.h"

#include "module/host/netlink_core.h"

namespace genltest {
namespace {

using MessageTest = FamilyTest;

TEST_F(MessageTest, DefaultSizeFillsAGoodSizeBuffer)
{
    // NLMSG_GOODSIZE for 4 KiB pages on x86_64: 4096 less a 320-byte
    // skb_shared_info; less the netlink and generic netlink headers.
    EXPECT_EQ(ks_genlmsg_default_size(), sizeof(void*) == 8 ? 3756u : 3884u);

    ks_msg* msg = ks_genlmsg_new(ks_genlmsg_default_size(), KS_GFP_ATOMIC);
    ASSERT_NE(msg, nullptr);
    ASSERT_NE(ks_genlmsg_put(msg, 0, 0, &g_family, 0, 2), nullptr);
    // 3756 bytes of attributes fit, one byte more does not.
    bytes filler(ks_genlmsg_default_size() - 4, 0x5a);
    EXPECT_EQ(ks_nla_put(msg, A_ANY, 0, nullptr), 0);
    EXPECT_EQ(ks_nla_put(msg, A_ANY, static_cast<int>(filler.size() - 4), filler.data()), 0);
    EXPECT_EQ(ks_nla_put(msg, A_ANY, 0, nullptr), -KS_EMSGSIZE);
    ks_nlmsg_free(msg);
}

TEST_F(MessageTest, HeadersAndAttributesAreLaidOutAsTheKernelDoes)
{
    ks_msg* msg = ks_genlmsg_new(ks_genlmsg_default_size(), KS_GFP_KERNEL);
    ASSERT_NE(msg, nullptr);
    void* hdr = ks_genlmsg_put(msg, 0x11223344, 0x55667788, &g_family, NLM_F_MULTI, 9);
    ASSERT_NE(hdr, nullptr);
    const char mac[] = "00:11:22:aa:bb:cc";
    ASSERT_EQ(ks_nla_put(msg, 2, 4, "\xc0\xa8\x01\x05"), 0);
    ASSERT_EQ(ks_nla_put(msg, 9, sizeof(mac), mac), 0);
    ks_genlmsg_end(msg, hdr);

    client listener;
    std::map<std::string, uint32_t> groups;
    listener.resolve(kFamilyName, &groups);
    ASSERT_EQ(listener.sock().add_membership(groups["second"]), 0);
    ASSERT_EQ(ks_genlmsg_multicast(&g_family, msg, 0, 1, KS_GFP_KERNEL), 0);
    bytes d = listener.recv();

    bytes expected = le<uint32_t>(52);
    for (const bytes& part :
         {le<uint16_t>(family_id), le<uint16_t>(NLM_F_MULTI), le<uint32_t>(0x55667788),
          le<uint32_t>(0x11223344), bytes{9, kFamilyVersion, 0, 0}, le<uint16_t>(8), le<uint16_t>(2),
          bytes{0xc0, 0xa8, 0x01, 0x05}, le<uint16_t>(22), le<uint16_t>(9), text(mac, true),
          zeros(2)})
        expected.insert(expected.end(), part.begin(), part.end());
    EXPECT_EQ(d, expected);
}

TEST_F(MessageTest, SmallBufferHasTheSlabObjectsTailroom)
{
    // genlmsg_new(0): 20 bytes asked, a 64-byte line plus skb_shared_info
    // allocated, and all of the object's tailroom usable.
    ks_msg* msg = ks_genlmsg_new(0, KS_GFP_KERNEL);
    ASSERT_NE(msg, nullptr);
    void* hdr = ks_genlmsg_put(msg, 0, 0, &g_family, 0, 2);
    ASSERT_NE(hdr, nullptr);
    int room = sizeof(void*) == 8 ? 512 - 320 - 20 : 256 - 192 - 20;
    EXPECT_EQ(ks_nla_put(msg, A_ANY, room - 4, bytes(room).data()), 0);
    EXPECT_EQ(ks_nla_put(msg, A_ANY, 0, nullptr), -KS_EMSGSIZE);
    ks_nlmsg_free(msg);
}

TEST_F(MessageTest, HeaderThatDoesNotFitIsRefused)
{
    ks_msg* msg = ks_genlmsg_new(ks_genlmsg_default_size(), KS_GFP_KERNEL);
    ASSERT_NE(msg, nullptr);
    ASSERT_NE(ks_genlmsg_put(msg, 0, 0, &g_family, 0, 2), nullptr);
    bytes filler(ks_genlmsg_default_size() - 4 - 20);
    ASSERT_EQ(ks_nla_put(msg, A_ANY, static_cast<int>(filler.size()), filler.data()), 0);
    EXPECT_NE(ks_genlmsg_put(msg, 0, 0, &g_family, 0, 2), nullptr) << "exactly 20 bytes left";
    EXPECT_EQ(ks_genlmsg_put(msg, 0, 0, &g_family, 0, 2), nullptr);
    ks_nlmsg_free(msg);
}

TEST_F(MessageTest, PaddingIsZeroed)
{
    client listener;
    std::map<std::string, uint32_t> groups;
    listener.resolve(kFamilyName, &groups);
    ASSERT_EQ(listener.sock().add_membership(groups["first"]), 0);
    for (int len = 0; len <= 4; len++) {
        ks_msg* msg = ks_genlmsg_new(ks_genlmsg_default_size(), KS_GFP_KERNEL);
        ASSERT_NE(msg, nullptr);
        std::memset(msg->data, 0xee, msg->cap);  // stale bytes from a previous use
        void* hdr = ks_genlmsg_put(msg, 0, 0, &g_family, 0, 2);
        ASSERT_EQ(ks_nla_put(msg, A_ANY, len, "\x01\x02\x03\x04"), 0);
        ks_genlmsg_end(msg, hdr);
        ASSERT_EQ(ks_genlmsg_multicast(&g_family, msg, 0, 0, KS_GFP_ATOMIC), 0);
        bytes d = listener.recv();
        ASSERT_EQ(d.size(), 20 + NLA_ALIGN(4 + len)) << len;
        for (size_t i = 24 + len; i < d.size(); i++)
            EXPECT_EQ(d[i], 0) << "len " << len << " byte " << i;
        EXPECT_EQ(d[18], 0);
        EXPECT_EQ(d[19], 0);
    }
}

TEST_F(MessageTest, CancelRemovesTheMessage)
{
    ks_msg* msg = ks_genlmsg_new(ks_genlmsg_default_size(), KS_GFP_KERNEL);
    ASSERT_NE(msg, nullptr);
    void* first = ks_genlmsg_put(msg, 0, 1, &g_family, 0, 2);
    ASSERT_EQ(ks_nla_put(msg, A_U32, 4, "abcd"), 0);
    ks_genlmsg_end(msg, first);
    size_t one = msg->len;
    void* second = ks_genlmsg_put(msg, 0, 2, &g_family, 0, 3);
    ASSERT_EQ(ks_nla_put(msg, A_U32, 4, "efgh"), 0);
    ks_genlmsg_cancel(msg, second);
    EXPECT_EQ(msg->len, one) << "back to where the second message began";
    ks_genlmsg_cancel(msg, first);
    EXPECT_EQ(msg->len, 0u);
    ks_nlmsg_free(msg);
}

TEST_F(MessageTest, BuffersComeFromTheSlab)
{
    size_t live = host::slab_live();
    ks_msg* msg = ks_genlmsg_new(ks_genlmsg_default_size(), KS_GFP_ATOMIC);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(host::slab_live(), live + 1);
    ks_nlmsg_free(msg);
    EXPECT_EQ(host::slab_live(), live);
    ks_nlmsg_free(nullptr);

    host::slab_fail(1, 1);
    ks_msg* ok = ks_genlmsg_new(10, KS_GFP_ATOMIC);
    EXPECT_NE(ok, nullptr);
    EXPECT_EQ(ks_genlmsg_new(10, KS_GFP_ATOMIC), nullptr);
    ks_msg* after = ks_genlmsg_new(10, KS_GFP_ATOMIC);
    EXPECT_NE(after, nullptr);
    ks_nlmsg_free(ok);
    ks_nlmsg_free(after);
    EXPECT_EQ(host::slab_live(), live);
}

TEST_F(MessageTest, KernelRepliesAreNotCountedBySlab)
{
    size_t live = host::slab_live();
    host::slab_fail(0, 100);
    client c;
    EXPECT_EQ(c.resolve(kFamilyName), family_id);
    c.start(family_id, CMD_RECORD, NLM_F_REQUEST | NLM_F_ACK);
    EXPECT_EQ(c.transact(c.message()), 0);
    host::slab_fail_clear();
    EXPECT_EQ(host::slab_live(), live);
}

}  // namespace
}  // namespace genltest
