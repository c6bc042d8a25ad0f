// Dispatch of requests to a family: the kernel's checks in the kernel's
// order with its error codes, acknowledgements, error messages that echo
// the request, and several messages in one datagram.
#include "genl_fixture.h"

namespace genltest {
namespace {

using DispatchTest = FamilyTest;

constexpr host::credentials kRoot{};
constexpr host::credentials kUser{.net_admin = false, .dac_override = false, .netns = 0};
constexpr host::credentials kRootElsewhere{.net_admin = true, .dac_override = true, .netns = 5};

TEST_F(DispatchTest, RefusalsComeInTheKernelsOrderAndNoHandlerRuns)
{
    enum class type { family, unknown };
    struct {
        const char* what;
        host::credentials opener, sender;
        type to;
        uint8_t cmd;
        uint16_t extra_flags;
        size_t cut_to;  // 0: the whole message
        int error;
    } cases[] = {
        {"unknown family id", kRoot, kRoot, type::unknown, CMD_RECORD, 0, 0, -KS_ENOENT},
        {"foreign namespace", kRootElsewhere, kRootElsewhere, type::family, CMD_RECORD, 0, 0, -KS_ENOENT},
        {"foreign namespace before a short message", kRootElsewhere, kRootElsewhere, type::family,
         CMD_RECORD, 0, 16, -KS_ENOENT},
        {"netlink header only", kRoot, kRoot, type::family, CMD_RECORD, 0, 16, -KS_EINVAL},
        {"genetlink header cut short", kRoot, kRoot, type::family, CMD_RECORD, 0, 19, -KS_EINVAL},
        {"command 0", kRoot, kRoot, type::family, 0, 0, 0, -KS_EOPNOTSUPP},
        {"command 4", kRoot, kRoot, type::family, 4, 0, 0, -KS_EOPNOTSUPP},
        {"command 255", kRoot, kRoot, type::family, 255, 0, 0, -KS_EOPNOTSUPP},
        {"unknown command before permission", kUser, kUser, type::family, 9, 0, 0, -KS_EOPNOTSUPP},
        {"sender lacks CAP_NET_ADMIN", kRoot, kUser, type::family, CMD_ADMIN, 0, 0, -KS_EPERM},
        {"opener lacked CAP_NET_ADMIN", kUser, kRoot, type::family, CMD_ADMIN, 0, 0, -KS_EPERM},
        {"permission before dump", kUser, kUser, type::family, CMD_ADMIN, NLM_F_DUMP, 0, -KS_EPERM},
        {"dump without dump routine", kRoot, kRoot, type::family, CMD_RECORD, NLM_F_DUMP, 0,
         -KS_EOPNOTSUPP},
        {"dump of an admin command", kRoot, kRoot, type::family, CMD_ADMIN, NLM_F_DUMP, 0,
         -KS_EOPNOTSUPP},
        {"policy", kRoot, kRoot, type::family, CMD_RECORD, 0, 0, -KS_ERANGE},
    };
    for (const auto& tc : cases) {
        reset_seen();
        host::set_credentials(tc.opener);
        client c;
        host::set_credentials(tc.sender);
        uint16_t t = tc.to == type::family ? family_id : 999;
        c.start(t, tc.cmd, NLM_F_REQUEST | tc.extra_flags);
        // Every case carries a U32 of 3 bytes: only a request that gets as
        // far as the policy check fails on it.
        c.put(A_U32, zeros(3));
        bytes msg = c.message();
        if (tc.cut_to) {
            msg.resize(tc.cut_to);
            uint32_t len = static_cast<uint32_t>(tc.cut_to);
            std::memcpy(msg.data(), &len, sizeof(len));
        }
        EXPECT_EQ(c.transact(msg), tc.error) << tc.what;
        EXPECT_EQ(last_seen().calls, 0) << tc.what;
        host::set_credentials(kRoot);
    }
}

TEST_F(DispatchTest, PrivilegedSenderReachesAdminCommand)
{
    client c;
    c.start(family_id, CMD_ADMIN, NLM_F_REQUEST | NLM_F_ACK);
    c.put(A_U32, le<uint32_t>(7));
    EXPECT_EQ(c.transact(c.message()), 0);
    seen s = last_seen();
    EXPECT_EQ(s.calls, 1);
    EXPECT_EQ(s.attrs[A_U32], le<uint32_t>(7));
}

TEST_F(DispatchTest, UnprivilegedSenderReachesOrdinaryCommand)
{
    host::set_credentials(kUser);
    client c;
    c.start(family_id, CMD_RECORD, NLM_F_REQUEST | NLM_F_ACK);
    EXPECT_EQ(c.transact(c.message()), 0);
    EXPECT_EQ(last_seen().calls, 1);
}

TEST_F(DispatchTest, PartialDumpFlagIsNoDump)
{
    for (uint16_t flag : {uint16_t{NLM_F_ROOT}, uint16_t{NLM_F_MATCH}}) {
        reset_seen();
        client c;
        c.start(family_id, CMD_RECORD, NLM_F_REQUEST | NLM_F_ACK | flag);
        EXPECT_EQ(c.transact(c.message()), 0) << flag;
        EXPECT_EQ(last_seen().calls, 1) << flag;
    }
}

TEST_F(DispatchTest, AnyVersionByteIsAccepted)
{
    client c;
    c.start(family_id, CMD_RECORD, NLM_F_REQUEST | NLM_F_ACK);
    bytes msg = c.message();
    msg[17] = 0xee;
    msg[18] = 0x55;
    EXPECT_EQ(c.transact(msg), 0);
    EXPECT_EQ(last_seen().calls, 1);
}

TEST_F(DispatchTest, AckOnlyWhenAsked)
{
    client c;
    nlmsghdr* nlh = c.start(family_id, CMD_RECORD, NLM_F_REQUEST | NLM_F_ACK);
    c.put(A_STR, text("abc", true));
    uint32_t seq = nlh->nlmsg_seq;
    bytes request = c.message();
    c.send(request);
    std::vector<bytes> replies = c.drain();
    ASSERT_EQ(replies.size(), 1u);
    ack a = parse_ack(replies[0]);
    ASSERT_TRUE(a.is_error_msg);
    EXPECT_EQ(a.error, 0);
    EXPECT_EQ(a.nlmsg_len, 36u) << "header, error, and the request's header only";
    EXPECT_EQ(replies[0].size(), 36u);
    EXPECT_EQ(a.echoed, bytes(request.begin(), request.begin() + 16));
    nlmsghdr h;
    std::memcpy(&h, replies[0].data(), sizeof(h));
    EXPECT_EQ(h.nlmsg_flags, 0);
    EXPECT_EQ(h.nlmsg_seq, seq);
    EXPECT_EQ(h.nlmsg_pid, c.portid());

    c.start(family_id, CMD_RECORD, NLM_F_REQUEST);
    c.send(c.message());
    EXPECT_EQ(c.sock().pending(), 0u) << "success without NLM_F_ACK is silent";
    EXPECT_EQ(last_seen().calls, 2);
}

TEST_F(DispatchTest, ErrorEchoesTheWholeRequest)
{
    for (uint16_t flags : {uint16_t{NLM_F_REQUEST}, uint16_t{NLM_F_REQUEST | NLM_F_ACK}}) {
        client c;
        nlmsghdr* nlh = c.start(family_id, CMD_RECORD, flags);
        c.put(A_STR, text("abcde", true));  // 6 bytes: padding inside the message
        c.put(A_U64, zeros(5));
        uint32_t seq = nlh->nlmsg_seq;
        bytes request = c.message();
        c.send(request);
        std::vector<bytes> replies = c.drain();
        ASSERT_EQ(replies.size(), 1u);
        ack a = parse_ack(replies[0]);
        ASSERT_TRUE(a.is_error_msg);
        EXPECT_EQ(a.error, -KS_ERANGE);
        EXPECT_EQ(a.nlmsg_len, 16 + 4 + request.size());
        EXPECT_EQ(a.echoed, request);
        EXPECT_EQ(a.header.nlmsg_seq, seq);
        nlmsghdr h;
        std::memcpy(&h, replies[0].data(), sizeof(h));
        EXPECT_EQ(h.nlmsg_seq, seq);
        EXPECT_EQ(h.nlmsg_pid, c.portid());
    }
}

TEST_F(DispatchTest, HandlerErrorGoesBack)
{
    for (int result : {-KS_ENOMEM, -KS_EINVAL, -KS_EFAULT}) {
        g_fail_result = result;
        client c;
        c.start(family_id, CMD_FAIL, NLM_F_REQUEST);
        EXPECT_EQ(c.transact(c.message()), result);
    }
    EXPECT_EQ(last_seen().calls, 3);
}

TEST_F(DispatchTest, MessagesOfOneDatagramAreHandledInTurn)
{
    client c;
    bytes datagram;
    std::vector<uint32_t> seqs;
    auto append = [&](uint8_t cmd, uint16_t flags) {
        nlmsghdr* nlh = c.start(family_id, cmd, flags);
        c.put(A_STR, text("x", true));  // 5 bytes: each message needs padding
        seqs.push_back(nlh->nlmsg_seq);
        bytes m = c.message();
        m.resize(NLMSG_ALIGN(m.size()), 0);
        datagram.insert(datagram.end(), m.begin(), m.end());
    };
    append(CMD_RECORD, NLM_F_REQUEST | NLM_F_ACK);
    append(7, NLM_F_REQUEST);                       // unknown: an error, unasked
    append(CMD_RECORD, NLM_F_REQUEST);              // handled, silent
    append(CMD_ADMIN, NLM_F_REQUEST | NLM_F_ACK);
    ASSERT_EQ(c.send(datagram), static_cast<long>(datagram.size()));

    std::vector<bytes> replies = c.drain();
    ASSERT_EQ(replies.size(), 3u);
    const std::pair<uint32_t, int> expected[] = {{seqs[0], 0}, {seqs[1], -KS_EOPNOTSUPP}, {seqs[3], 0}};
    for (size_t i = 0; i < replies.size(); i++) {
        ack a = parse_ack(replies[i]);
        EXPECT_EQ(a.header.nlmsg_seq, expected[i].first) << i;
        EXPECT_EQ(a.error, expected[i].second) << i;
    }
    EXPECT_EQ(last_seen().calls, 3);
}

TEST_F(DispatchTest, DatagramEndsAtAHeaderThatDoesNotHold)
{
    client c;
    c.start(family_id, CMD_RECORD, NLM_F_REQUEST | NLM_F_ACK);
    bytes datagram = c.message();
    // A second message that claims more bytes than the datagram holds,
    // then one whose length is below a header's.
    for (uint32_t bad_len : {uint32_t{4096}, uint32_t{8}}) {
        bytes d = datagram;
        c.start(family_id, CMD_RECORD, NLM_F_REQUEST | NLM_F_ACK);
        bytes second = c.message();
        std::memcpy(second.data(), &bad_len, sizeof(bad_len));
        d.insert(d.end(), second.begin(), second.end());
        reset_seen();
        c.send(d);
        EXPECT_EQ(c.drain().size(), 1u) << bad_len;
        EXPECT_EQ(last_seen().calls, 1) << bad_len;
    }
    // Fewer bytes than a header: nothing at all.
    c.send(bytes(datagram.begin(), datagram.begin() + 12));
    EXPECT_EQ(c.sock().pending(), 0u);
}

TEST_F(DispatchTest, OnlyRequestsReachTheKernel)
{
    struct {
        const char* what;
        uint16_t type;
        uint16_t flags;
    } cases[] = {
        {"reply to the family", 0, NLM_F_ACK},
        {"control message", NLMSG_NOOP, NLM_F_REQUEST | NLM_F_ACK},
        {"error message", NLMSG_ERROR, NLM_F_REQUEST | NLM_F_ACK},
    };
    for (const auto& tc : cases) {
        reset_seen();
        client c;
        c.start(tc.type ? tc.type : family_id, CMD_RECORD, tc.flags);
        EXPECT_EQ(c.transact(c.message()), 0) << tc.what << ": acknowledged unhandled";
        EXPECT_EQ(last_seen().calls, 0) << tc.what;
    }
}

TEST_F(DispatchTest, DatagramLargerThanTheSendBufferIsRefused)
{
    client c;
    bytes huge(212992, 0);
    EXPECT_EQ(c.send(huge), -KS_EMSGSIZE);
    EXPECT_EQ(c.sock().pending(), 0u);
}

}  // namespace
}  // namespace genltest
