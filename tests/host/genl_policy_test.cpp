// Attribute validation against a command's policy with the lax rules of
// 3.13, through a socket and through ks_nla_parse itself.
#include "genl_fixture.h"

namespace genltest {
namespace {

using PolicyTest = FamilyTest;

struct attr_case {
    const char* what;
    uint16_t type;  // on the wire, flags included
    bytes payload;
    int error;
    int stored_as;  // the attribute number the handler sees, or -1
};

TEST_F(PolicyTest, EachTypeGetsItsStandardCheck)
{
    const attr_case cases[] = {
        {"U32 of 3 bytes", A_U32, zeros(3), -KS_ERANGE, -1},
        {"U32 of 4 bytes", A_U32, zeros(4), 0, A_U32},
        {"U32 of 8 bytes", A_U32, zeros(8), 0, A_U32},
        {"U64 of 4 bytes", A_U64, zeros(4), -KS_ERANGE, -1},
        {"U64 of 8 bytes", A_U64, zeros(8), 0, A_U64},
        {"U64 of 12 bytes", A_U64, zeros(12), 0, A_U64},
        {"U8 of 0 bytes", A_U8, {}, -KS_ERANGE, -1},
        {"U8 of 1 byte", A_U8, zeros(1), 0, A_U8},
        {"U16 of 1 byte", A_U16, zeros(1), -KS_ERANGE, -1},
        {"U16 of 2 bytes", A_U16, zeros(2), 0, A_U16},
        {"NUL_STRING with NUL", A_STR, text("abc", true), 0, A_STR},
        {"NUL_STRING without NUL", A_STR, text("abc", false), -KS_EINVAL, -1},
        {"NUL_STRING of 0 bytes", A_STR, {}, -KS_EINVAL, -1},
        {"NUL_STRING that is only a NUL", A_STR, text("", true), 0, A_STR},
        {"NUL_STRING with a NUL inside", A_STR, bytes{'a', 0, 'b'}, 0, A_STR},
        {"bounded string at its bound", A_SHORTSTR, text("abcd", true), 0, A_SHORTSTR},
        {"bounded string, NUL past the bound", A_SHORTSTR, text("abcde", true), -KS_EINVAL, -1},
        {"bounded string at its bound, no NUL", A_SHORTSTR, text("abcd", false), -KS_EINVAL, -1},
        {"bounded string, early NUL, long payload", A_SHORTSTR, bytes{'a', 0, 'x', 'y', 'z', 'w'},
         -KS_ERANGE, -1},
        {"NESTED of 0 bytes", A_NEST, {}, 0, A_NEST},
        {"NESTED of 2 bytes", A_NEST, zeros(2), -KS_ERANGE, -1},
        {"NESTED of 3 bytes", A_NEST, zeros(3), -KS_ERANGE, -1},
        {"NESTED of 4 bytes, content unchecked", A_NEST, bytes{0xff, 0xff, 0xff, 0xff}, 0, A_NEST},
        {"no type, 0 bytes", A_ANY, {}, 0, A_ANY},
        {"no type, 5 bytes", A_ANY, zeros(5), 0, A_ANY},
        {"no type with minimum 3, 2 bytes", A_MIN3, zeros(2), -KS_ERANGE, -1},
        {"no type with minimum 3, 3 bytes", A_MIN3, zeros(3), 0, A_MIN3},
        {"type 0 skipped", 0, zeros(1), 0, -1},
        {"type above maxattr skipped", A_MAX + 1, zeros(1), 0, -1},
        {"type far above maxattr skipped", 300, {}, 0, -1},
        {"nested flag masked off", NLA_F_NESTED | A_U32, zeros(3), -KS_ERANGE, -1},
        {"byte-order flag masked off", NLA_F_NET_BYTEORDER | A_U32, zeros(4), 0, A_U32},
    };
    for (const auto& tc : cases) {
        reset_seen();
        client c;
        c.start(family_id, CMD_RECORD, NLM_F_REQUEST | NLM_F_ACK);
        c.put(tc.type, tc.payload);
        EXPECT_EQ(c.transact(c.message()), tc.error) << tc.what;
        seen s = last_seen();
        EXPECT_EQ(s.calls, tc.error ? 0 : 1) << tc.what;
        if (tc.stored_as >= 0) {
            EXPECT_EQ(s.attrs.size(), 1u) << tc.what;
            EXPECT_EQ(s.attrs[tc.stored_as], tc.payload) << tc.what;
        } else {
            EXPECT_TRUE(s.attrs.empty()) << tc.what;
        }
    }
}

TEST_F(PolicyTest, FirstFailingAttributeDecides)
{
    const std::pair<std::vector<attr_case>, int> cases[] = {
        {{{"", A_STR, text("no", false), 0, 0}, {"", A_U32, zeros(3), 0, 0}}, -KS_EINVAL},
        {{{"", A_U32, zeros(3), 0, 0}, {"", A_STR, text("no", false), 0, 0}}, -KS_ERANGE},
        {{{"", A_U32, zeros(4), 0, 0}, {"", A_U64, zeros(1), 0, 0}}, -KS_ERANGE},
    };
    for (const auto& [attrs, error] : cases) {
        reset_seen();
        client c;
        c.start(family_id, CMD_RECORD, NLM_F_REQUEST);
        for (const auto& a : attrs)
            c.put(a.type, a.payload);
        EXPECT_EQ(c.transact(c.message()), error);
        EXPECT_EQ(last_seen().calls, 0);
    }
}

TEST_F(PolicyTest, LaterDuplicateWins)
{
    client c;
    c.start(family_id, CMD_RECORD, NLM_F_REQUEST | NLM_F_ACK);
    c.put(A_U32, le<uint32_t>(1));
    c.put(A_U32, le<uint32_t>(2));
    EXPECT_EQ(c.transact(c.message()), 0);
    EXPECT_EQ(last_seen().attrs[A_U32], le<uint32_t>(2));
}

TEST_F(PolicyTest, TruncatedTailEndsTheParseWithAWarning)
{
    client c;
    c.start(family_id, CMD_RECORD, NLM_F_REQUEST | NLM_F_ACK);
    c.put(A_U32, le<uint32_t>(9));
    bytes msg = c.message();
    // An attribute header claiming 8 bytes with only 6 in the message, and
    // a U32 policy that its 2 payload bytes would fail.
    const uint8_t tail[] = {8, 0, A_U32, 0, 0xaa, 0xbb};
    msg.insert(msg.end(), std::begin(tail), std::end(tail));
    uint32_t len = static_cast<uint32_t>(msg.size());
    std::memcpy(msg.data(), &len, sizeof(len));
    EXPECT_EQ(c.transact(msg), 0);
    seen s = last_seen();
    EXPECT_EQ(s.calls, 1);
    EXPECT_EQ(s.attrs[A_U32], le<uint32_t>(9));
    EXPECT_EQ(host::log_text(), "netlink: 6 bytes leftover after parsing attributes.\n");
}

TEST_F(PolicyTest, UnpaddedLastAttributeIsComplete)
{
    client c;
    c.start(family_id, CMD_RECORD, NLM_F_REQUEST | NLM_F_ACK);
    c.put(A_STR, text("ab", true));  // 7 bytes, padding cut off below
    bytes msg = c.message();
    msg.pop_back();
    uint32_t len = static_cast<uint32_t>(msg.size());
    std::memcpy(msg.data(), &len, sizeof(len));
    EXPECT_EQ(c.transact(msg), 0);
    EXPECT_EQ(last_seen().attrs[A_STR], text("ab", true));
    EXPECT_EQ(host::log_text(), "");
}

// ks_nla_parse as the module's nested parses call it.
TEST(NlaParse, FillsEveryEntryAndHonoursNoPolicy)
{
    alignas(4) uint8_t buf[64] = {};
    nlattr* a = reinterpret_cast<nlattr*>(buf);
    a->nla_len = 5;  // U32 policy would refuse it
    a->nla_type = 2;
    const ks_nlattr* tb[5];
    for (auto& e : tb)
        e = reinterpret_cast<const ks_nlattr*>(0x1);
    EXPECT_EQ(ks_nla_parse(tb, 4, reinterpret_cast<const ks_nlattr*>(buf), 8, nullptr), 0);
    for (int i = 0; i <= 4; i++)
        EXPECT_EQ(tb[i], i == 2 ? reinterpret_cast<const ks_nlattr*>(buf) : nullptr) << i;

    const ks_nla_policy policy[5] = {{}, {}, {KS_NLA_U32, 0}, {}, {}};
    EXPECT_EQ(ks_nla_parse(tb, 4, reinterpret_cast<const ks_nlattr*>(buf), 8, policy), -KS_ERANGE);
}

TEST(NlaParse, EmptyAndNegativeLengthsParseNothing)
{
    alignas(4) uint8_t buf[8] = {8, 0, 1, 0, 1, 2, 3, 4};
    const ks_nlattr* tb[2];
    for (int len : {0, -4, 3}) {
        EXPECT_EQ(ks_nla_parse(tb, 1, reinterpret_cast<const ks_nlattr*>(buf), len, nullptr), 0) << len;
        EXPECT_EQ(tb[1], nullptr) << len;
    }
}

}  // namespace
}  // namespace genltest
