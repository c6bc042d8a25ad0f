// The control family through a manager's netlink socket: framing, refusals
// before any handler runs, and what each command does.
#include <linux/netlink.h>

#include <cstring>

#include "core/events.h"
#include "core/rules.h"
#include "harness.h"
#include "status_lines.h"

namespace bwtest {
namespace {

using ControlTest = module_test;

uint32_t word(const std::string& dotted)
{
    attr a = ip_attr(0, dotted);
    return bw::addr_word_from_bytes(a.payload.data());
}

// The rule the module would give a new record of this client, if any.
const bw::bw_rule* lookup(const std::string& ip, const std::string& mac)
{
    uint8_t m[6];
    sscanf(mac.c_str(), "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]);
    ks_rcu_read_lock();
    const bw::bw_rule* r = bw::bw_list_find(word(ip), m);
    ks_rcu_read_unlock();
    return r;
}

uint64_t up_limit_for(const std::string& ip, const std::string& mac)
{
    const bw::bw_rule* r = lookup(ip, mac);
    return r ? r->up_limit : 0;
}

TEST_F(ControlTest, ClientCommandExampleIsSixtyFourBytesAndInstallsItsRule)
{
    rule range;
    range.type = BW_MATCH_RANGE;
    range.ip_start = "192.168.1.100";
    range.ip_end = "192.168.1.150";
    range.up_kib = 512;
    bytes msg = mgr->build(BW_NL_CMD_CLIENT, {nest_attr(BW_NL_ATTR_CLIENTS, {rule_container(range)})},
                           NLM_F_REQUEST | NLM_F_ACK, mgr->family_id());
    ASSERT_EQ(msg.size(), 64u);
    const bytes expected_tail = {
        7, 1, 0, 0,                                       // command, version, reserved
        44, 0, 5, 0,                                      // BW_NL_ATTR_CLIENTS
        40, 0, 1, 0,                                      // the rule container
        8, 0, 1, 0, 0xc0, 0xa8, 0x01, 0x64,               // IP_START
        8, 0, 2, 0, 0xc0, 0xa8, 0x01, 0x96,               // IP_END
        12, 0, 3, 0, 0x00, 0x02, 0, 0, 0, 0, 0, 0,        // UP_QUOTA 512
        5, 0, 6, 0, 3, 0, 0, 0,                           // TYPE range, padding
    };
    EXPECT_EQ(bytes(msg.begin() + 16, msg.end()), expected_tail);
    uint32_t len;
    std::memcpy(&len, msg.data(), 4);
    EXPECT_EQ(len, 64u);

    EXPECT_EQ(mgr->send_raw(msg), 0);
    const bw::bw_rule* r = lookup("192.168.1.120", "02:00:00:00:00:01");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->match_type, BW_MATCH_RANGE);
    EXPECT_EQ(r->ip_start, word("192.168.1.100"));
    EXPECT_EQ(r->ip_end, word("192.168.1.150"));
    EXPECT_EQ(r->up_limit, 512u * 1024u);
    EXPECT_EQ(r->down_limit, 1048576u);
    EXPECT_EQ(r->mac, nullptr);
    EXPECT_EQ(lookup("192.168.1.151", "02:00:00:00:00:01"), nullptr);
}

TEST_F(ControlTest, EventsArriveByteForByte)
{
    const uint8_t mac[6] = {0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc};
    struct {
        uint32_t addr;
        uint32_t id;
        size_t len;
        const char* log;
    } cases[] = {
        {word("192.168.1.5"), 20, 60, "send_client_info: 3 id:20 buf:00:11:22:aa:bb:cc\n"},
        {word("192.168.1.5"), 0, 52, "send_client_info: 3 id:0 buf:00:11:22:aa:bb:cc\n"},
        {0, 0, 44, "send_client_info: 3 id:0 buf:00:11:22:aa:bb:cc\n"},
        {word("192.168.1.5"), 0x80000000u, 60, "send_client_info: 3 id:-2147483648 buf:00:11:22:aa:bb:cc\n"},
    };
    for (const auto& c : cases) {
        host::log_clear();
        ASSERT_EQ(bw::send_client_info(c.addr, c.id, mac, BW_NL_EVT_RELEASE), 0);
        auto got = events->take();
        ASSERT_EQ(got.size(), 1u);
        const bytes& raw = got[0].raw;
        ASSERT_EQ(raw.size(), c.len);
        uint32_t len;
        uint16_t type, flags;
        std::memcpy(&len, &raw[0], 4);
        std::memcpy(&type, &raw[4], 2);
        std::memcpy(&flags, &raw[6], 2);
        EXPECT_EQ(len, c.len);
        EXPECT_EQ(type, mgr->family_id());
        EXPECT_EQ(flags, 0);
        EXPECT_EQ(bytes(raw.begin() + 8, raw.begin() + 20), (bytes{0, 0, 0, 0, 0, 0, 0, 0, 3, 1, 0, 0}));
        bytes attrs;
        if (c.addr)
            attrs.insert(attrs.end(), {8, 0, 2, 0, 0xc0, 0xa8, 0x01, 0x05});
        if (c.id) {
            attrs.insert(attrs.end(), {8, 0, 7, 0});
            for (int i = 0; i < 4; i++)
                attrs.push_back(static_cast<uint8_t>(c.id >> (8 * i)));
        }
        attrs.insert(attrs.end(), {22, 0, 9, 0});
        for (char ch : std::string("00:11:22:aa:bb:cc"))
            attrs.push_back(static_cast<uint8_t>(ch));
        attrs.insert(attrs.end(), {0, 0, 0});  // NUL and padding
        EXPECT_EQ(bytes(raw.begin() + 20, raw.end()), attrs);
        EXPECT_EQ(host::log_text(), c.log);
    }
}

TEST_F(ControlTest, EventWithoutMacOrListenerStillLogs)
{
    events.reset();
    host::log_clear();
    EXPECT_EQ(bw::send_client_info(word("10.0.0.1"), 7, nullptr, BW_NL_EVT_OVER_QUOTA), 0);
    EXPECT_EQ(host::log_text(), "send_client_info: 2 id:7 buf:\n");
}

TEST_F(ControlTest, EventBufferThatCannotBeAllocatedIsLostQuietly)
{
    const uint8_t mac[6] = {};
    host::log_clear();
    host::slab_fail();
    EXPECT_EQ(bw::send_client_info(word("10.0.0.1"), 7, mac, BW_NL_EVT_OVER_QUOTA), -KS_ENOMEM);
    host::slab_fail_clear();
    EXPECT_EQ(host::log_text(), "");
    EXPECT_TRUE(events->take().empty());
}

// A counted client, to show that a refused command changed nothing.
class ControlRefusalTest : public module_test {
protected:
    void SetUp() override
    {
        module_test::SetUp();
        run("192.168.1.0/24");
        send("192.168.1.5", "8.8.8.8", 60);
        send("8.8.8.8", "192.168.1.5", 100);
        before = read_status();
        ASSERT_FALSE(before.empty());
    }
    void expect_unchanged() { EXPECT_EQ(read_status(), before) << "a refused command changed the state"; }
    std::string before;
};

TEST_F(ControlRefusalTest, SenderWithoutNetAdminIsRefused)
{
    host::set_credentials({.net_admin = false});
    manager unprivileged;
    EXPECT_EQ(unprivileged.family_id(), mgr->family_id());  // the controller answers anyone
    EXPECT_EQ(unprivileged.gateway("10.0.0.0/8"), -KS_EPERM);
    EXPECT_EQ(unprivileged.reset(), -KS_EPERM);
    host::set_credentials({});
    expect_unchanged();
}

TEST_F(ControlRefusalTest, UnknownCommandsAndDumpsAreRefused)
{
    for (uint8_t cmd : {0, 2, 3, BW_NL_CMD_ADDRS6 + 1, 200})
        EXPECT_EQ(mgr->command(cmd), -KS_EOPNOTSUPP) << "command " << int(cmd);
    EXPECT_EQ(mgr->command(BW_NL_CMD_RESET, {}, NLM_F_DUMP), -KS_EOPNOTSUPP);
    EXPECT_EQ(mgr->command(BW_NL_CMD_GW, {u64_attr(BW_NL_ATTR_GW, 0)}, NLM_F_DUMP), -KS_EOPNOTSUPP);
    expect_unchanged();
}

TEST_F(ControlRefusalTest, ForeignNamespaceDoesNotSeeTheFamily)
{
    host::set_credentials({.netns = 1});
    manager foreign;
    EXPECT_EQ(foreign.family_id(), 0);
    host::set_credentials({});
    // Even with the right id, the family does not exist there.
    host::set_credentials({.netns = 1});
    host::nl_socket sock;
    host::set_credentials({});
    bytes msg = mgr->build(BW_NL_CMD_RESET, {}, NLM_F_REQUEST | NLM_F_ACK, mgr->family_id());
    ASSERT_EQ(sock.send(msg.data(), msg.size()), static_cast<long>(msg.size()));
    uint8_t reply[256];
    ASSERT_GT(sock.recv(reply, sizeof(reply)), 0);
    int err;
    std::memcpy(&err, reply + NLMSG_HDRLEN, 4);
    EXPECT_EQ(err, -KS_ENOENT);
    expect_unchanged();
}

TEST_F(ControlRefusalTest, PolicyViolationsAreRefusedBeforeTheHandler)
{
    struct {
        const char* what;
        uint8_t cmd;
        std::vector<attr> attrs;
    } cases[] = {
        {"gateway of 4 bytes", BW_NL_CMD_GW, {raw_attr(BW_NL_ATTR_GW, {192, 168, 2, 0})}},
        {"short address", BW_NL_CMD_GW, {u64_attr(BW_NL_ATTR_GW, 0), raw_attr(BW_NL_ATTR_IP, {1, 2, 3})}},
        {"short address on reset", BW_NL_CMD_RESET, {raw_attr(BW_NL_ATTR_IP, {1})}},
        {"nest of 2 bytes", BW_NL_CMD_CLIENT, {raw_attr(BW_NL_ATTR_CLIENTS, {1, 2})}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mgr->command(c.cmd, c.attrs), -KS_ERANGE) << c.what;
    expect_unchanged();
}

TEST_F(ControlTest, UntypedAndUnknownAttributesPassUnread)
{
    std::vector<attr> noise;
    for (uint16_t type : {3, 4, 6, 7, 8, 9, 10, 11, 300})
        noise.push_back(raw_attr(type, {1}));
    noise.push_back(raw_attr(0, {}));
    EXPECT_EQ(mgr->command(BW_NL_CMD_START, noise), 0);
    std::vector<attr> gw = noise;
    bytes longer = {192, 168, 1, 0, 255, 255, 255, 0, 9, 9, 9, 9};  // only 8 bytes read
    gw.push_back(raw_attr(BW_NL_ATTR_GW, longer));
    EXPECT_EQ(mgr->command(BW_NL_CMD_GW, gw), 0);
    send("192.168.1.5", "8.8.8.8", 60);
    send("8.8.8.8", "192.168.1.5", 100);
    EXPECT_EQ(read_status(), "192.168.1.5 02:00:00:00:00:01 100 60,0\n");
}

TEST_F(ControlTest, AnyVersionByteIsAccepted)
{
    bytes msg = mgr->build(BW_NL_CMD_START, {}, NLM_F_REQUEST | NLM_F_ACK, mgr->family_id());
    msg[17] = 77;
    EXPECT_EQ(mgr->send_raw(msg), 0);
}

TEST_F(ControlTest, RuleLookupPrecedence)
{
    const std::string mac = "aa:bb:cc:dd:ee:ff";
    // Oldest first: the link-layer rule, then address rules, then ranges.
    ASSERT_EQ(mgr->rules({{BW_MATCH_MAC, "", "", mac, 1, -1}}), 0);
    ASSERT_EQ(mgr->rules({{BW_MATCH_IP, "192.168.1.5", "", "", 2, -1},
                          {BW_MATCH_IP, "192.168.1.5", "", "", 3, -1},
                          {BW_MATCH_RANGE, "192.168.1.1", "192.168.1.9", "", 4, -1}}),
              0);
    EXPECT_EQ(up_limit_for("192.168.1.5", mac), 1024u) << "link-layer rule wins whatever its age";
    EXPECT_EQ(up_limit_for("192.168.1.5", "02:00:00:00:00:05"), 3u * 1024) << "newest address rule";
    EXPECT_EQ(up_limit_for("192.168.1.6", "02:00:00:00:00:06"), 4u * 1024) << "range";
    ASSERT_EQ(mgr->rules({{BW_MATCH_RANGE, "192.168.1.1", "192.168.1.9", "", 5, -1}}), 0);
    EXPECT_EQ(up_limit_for("192.168.1.5", "02:00:00:00:00:05"), 3u * 1024) << "address beats a newer range";
    EXPECT_EQ(up_limit_for("192.168.1.6", "02:00:00:00:00:06"), 5u * 1024) << "newest range";
}

TEST_F(ControlTest, RangesCompareTheLastOctetFirst)
{
    struct {
        const char *start, *end, *ip;
        bool covered;
    } cases[] = {
        {"192.168.1.10", "192.168.1.20", "192.168.1.10", true},
        {"192.168.1.10", "192.168.1.20", "192.168.1.20", true},
        {"192.168.1.10", "192.168.1.20", "192.168.1.9", false},
        {"192.168.1.10", "192.168.1.20", "192.168.1.21", false},
        {"10.0.2.1", "10.0.2.9", "10.0.1.3", true},
        {"10.0.2.1", "10.0.2.9", "10.0.3.5", true},
        {"10.0.2.1", "10.0.2.9", "10.0.2.10", false},
        // The start's last octet is above the end's: nothing lies between.
        {"192.168.1.250", "192.168.2.5", "192.168.1.251", false},
        {"192.168.1.250", "192.168.2.5", "192.168.2.1", false},
        {"192.168.1.250", "192.168.2.5", "192.168.1.250", false},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(mgr->stop(), 0);
        ASSERT_EQ(mgr->rules({{BW_MATCH_RANGE, c.start, c.end, "", 8, -1}}), 0);
        EXPECT_EQ(lookup(c.ip, "02:00:00:00:00:01") != nullptr, c.covered)
            << c.ip << " in " << c.start << "-" << c.end;
    }
}

TEST_F(ControlTest, RulesThatCoverNothing)
{
    ASSERT_EQ(mgr->rules({
                  {BW_MATCH_RANGE, "0.0.0.0", "", "", 1, 1},           // no end
                  {BW_MATCH_MAC, "192.168.1.5", "", "", 1, 1},         // no link-layer text
                  {0, "192.168.1.5", "192.168.1.5", "02:00:00:00:00:01", 1, 1},  // no type
                  {BW_MATCH_SUBNET + 1, "192.168.1.5", "192.168.1.5", "02:00:00:00:00:01", 1, 1},
              }),
              0);
    EXPECT_EQ(lookup("192.168.1.5", "02:00:00:00:00:01"), nullptr);
    EXPECT_EQ(lookup("0.0.0.0", "00:00:00:00:00:00"), nullptr);
}

TEST_F(ControlTest, QuotaConversion)
{
    struct {
        int64_t kib;  // -1: attribute left out
        uint64_t bytes;
    } cases[] = {
        {-1, 1048576},
        {0, 0},
        {1024, 1048576},
        {(1ll << 54) - 1, ((1ull << 54) - 1) * 1024},
        // Byte counts past 64 bits saturate instead of wrapping to a small quota.
        {1ll << 54, ~0ull},
        {(1ll << 54) + 1, ~0ull},
        {-2 /* all ones */, ~0ull},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(mgr->stop(), 0);
        std::vector<attr> inner = {ip_attr(BW_CLIENT_ATTR_IP_START, "192.168.1.5"),
                                   u8_attr(BW_CLIENT_ATTR_TYPE, BW_MATCH_IP)};
        if (c.kib == -2)
            inner.push_back(u64_attr(BW_CLIENT_ATTR_UP_QUOTA, ~0ull));
        else if (c.kib >= 0)
            inner.push_back(u64_attr(BW_CLIENT_ATTR_UP_QUOTA, static_cast<uint64_t>(c.kib)));
        ASSERT_EQ(mgr->command(BW_NL_CMD_CLIENT, {nest_attr(BW_NL_ATTR_CLIENTS, {nest_attr(1, inner)})}), 0);
        const bw::bw_rule* found = lookup("192.168.1.5", "02:00:00:00:00:01");
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->up_limit, c.bytes) << c.kib << " KiB";
        EXPECT_EQ(found->down_limit, 1048576u);
    }
}

TEST_F(ControlTest, MacTextThatStopsEarlyLeavesTheRestZero)
{
    ASSERT_EQ(mgr->rules({{BW_MATCH_MAC, "", "", "00:11:22", 1, -1},
                          {BW_MATCH_MAC, "", "", "0a:0B:c:0d:0e:0f", 2, -1}}),
              0);
    EXPECT_EQ(up_limit_for("192.168.1.5", "00:11:22:00:00:00"), 1024u);
    EXPECT_EQ(up_limit_for("192.168.1.5", "0a:0b:0c:0d:0e:0f"), 2048u);
}

TEST_F(ControlTest, ClientCommandStopsAtItsFirstBadContainer)
{
    std::vector<attr> first = {ip_attr(BW_CLIENT_ATTR_IP_START, "192.168.1.1"),
                               u8_attr(BW_CLIENT_ATTR_TYPE, BW_MATCH_IP)};
    std::vector<attr> bad = {ip_attr(BW_CLIENT_ATTR_IP_START, "192.168.1.2"),
                             u8_attr(BW_CLIENT_ATTR_TYPE, BW_MATCH_IP),
                             raw_attr(BW_CLIENT_ATTR_UP_QUOTA, {1, 0, 0, 0})};
    std::vector<attr> third = {ip_attr(BW_CLIENT_ATTR_IP_START, "192.168.1.3"),
                               u8_attr(BW_CLIENT_ATTR_TYPE, BW_MATCH_IP)};
    EXPECT_EQ(mgr->command(BW_NL_CMD_CLIENT, {nest_attr(BW_NL_ATTR_CLIENTS, {nest_attr(1, first),
                                                                              nest_attr(0, bad),
                                                                              nest_attr(9, third)})}),
              -KS_EINVAL);
    EXPECT_NE(lookup("192.168.1.1", "02:00:00:00:00:01"), nullptr);
    EXPECT_EQ(lookup("192.168.1.2", "02:00:00:00:00:01"), nullptr);
    EXPECT_EQ(lookup("192.168.1.3", "02:00:00:00:00:01"), nullptr);

    // A link-layer text without its NUL fails its container the same way.
    EXPECT_EQ(mgr->command(BW_NL_CMD_CLIENT,
                           {nest_attr(BW_NL_ATTR_CLIENTS,
                                      {nest_attr(1, {raw_attr(BW_CLIENT_ATTR_MAC, {'a', 'b'})})})}),
              -KS_EINVAL);
    EXPECT_EQ(mgr->command(BW_NL_CMD_CLIENT), -KS_EINVAL) << "no containers attribute";
    EXPECT_EQ(mgr->command(BW_NL_CMD_CLIENT, {nest_attr(BW_NL_ATTR_CLIENTS, {})}), 0);
}

TEST_F(ControlTest, MalformedTailOfTheContainersEndsTheWalkQuietly)
{
    // One good container, then 4 bytes that claim a length of 40.
    attr good = rule_container({BW_MATCH_IP, "192.168.1.1", "", "", 1, -1});
    bytes built = mgr->build(BW_NL_CMD_CLIENT, {nest_attr(BW_NL_ATTR_CLIENTS, {good})}, 0, 0);
    bytes nest_payload(built.begin() + 24, built.end());  // the containers
    nest_payload.insert(nest_payload.end(), {40, 0, 1, 0});
    EXPECT_EQ(mgr->command(BW_NL_CMD_CLIENT, {raw_attr(BW_NL_ATTR_CLIENTS, nest_payload)}), 0);
    EXPECT_NE(lookup("192.168.1.1", "02:00:00:00:00:01"), nullptr);
}

TEST_F(ControlTest, GatewayCommandClearsEverythingEvenWhenItFails)
{
    run("192.168.0.0/16");
    ASSERT_EQ(mgr->rules({{BW_MATCH_IP, "192.168.1.5", "", "", 1, -1}}), 0);
    send("192.168.1.5", "8.8.8.8", 60);
    send("192.168.2.5", "8.8.8.8", 60);
    send("8.8.8.8", "192.168.1.5", 100);
    ASSERT_FALSE(read_status().empty());

    EXPECT_EQ(mgr->command(BW_NL_CMD_GW), -KS_EINVAL);
    EXPECT_EQ(read_status(), "");
    EXPECT_EQ(lookup("192.168.1.5", "02:00:00:00:00:01"), nullptr);
    send("192.168.1.5", "8.8.8.8", 60);
    send("8.8.8.8", "192.168.1.5", 100);
    EXPECT_EQ(read_status(), "") << "no subnet after a failed gateway command";

    host::slab_fail();
    EXPECT_EQ(mgr->gateway("192.168.1.0/24"), -1);
    host::slab_fail_clear();
    send("192.168.1.5", "8.8.8.8", 60);
    send("8.8.8.8", "192.168.1.5", 100);
    EXPECT_EQ(read_status(), "");
}

TEST_F(ControlTest, SecondGatewayStartsOverWithIdsFromTen)
{
    run("192.168.1.0/24");
    ASSERT_EQ(mgr->rules({{BW_MATCH_RANGE, "192.168.1.1", "192.168.1.254", "", 1, -1}}), 0);
    send("192.168.1.5", "8.8.8.8", 60);
    send("192.168.1.6", "8.8.8.8", 60);
    ASSERT_EQ(mgr->gateway("10.0.0.0/8"), 0);
    ASSERT_EQ(mgr->rules({{BW_MATCH_IP, "10.0.0.7", "", "", 1, -1}}), 0);
    send("192.168.1.5", "8.8.8.8", 60);
    send("8.8.8.8", "192.168.1.5", 60);
    send("10.0.0.7", "8.8.8.8", 1100, "02:00:00:00:00:07");  // past 1 KiB at once
    auto got = events->take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].cmd, BW_NL_EVT_OVER_QUOTA);
    EXPECT_EQ(got[0].ip, "10.0.0.7");
    EXPECT_EQ(got[0].id, 10);
    EXPECT_EQ(got[0].mac, "02:00:00:00:00:07");
}

TEST_F(ControlTest, ResetAndStopLogTheirLinesAndStartTwiceIsStartOnce)
{
    host::log_clear();
    EXPECT_EQ(mgr->reset(), 0);
    EXPECT_EQ(host::log_text(), "bw_nl_cmd_reset\n");
    host::log_clear();
    EXPECT_EQ(mgr->stop(), 0);
    EXPECT_EQ(host::log_text(), "bw_nl_cmd_stop\n");
    host::log_clear();
    EXPECT_EQ(mgr->start(), 0);
    EXPECT_EQ(mgr->start(), 0);
    EXPECT_EQ(host::log_text(), "");
}

TEST_F(ControlTest, StopDropsRulesAndQuotasButCountingGoesOn)
{
    run("192.168.1.0/24");
    ASSERT_EQ(mgr->rules({{BW_MATCH_IP, "192.168.1.5", "", "", 1, -1}}), 0);
    send("192.168.1.5", "8.8.8.8", 500);
    ASSERT_EQ(mgr->stop(), 0);
    EXPECT_EQ(lookup("192.168.1.5", "02:00:00:00:00:01"), nullptr);
    ASSERT_EQ(mgr->rules({{BW_MATCH_IP, "192.168.1.5", "", "", 1, -1}}), 0);
    send("192.168.1.5", "8.8.8.8", 1500);  // the record keeps no quota
    send("8.8.8.8", "192.168.1.5", 30);
    EXPECT_TRUE(events->take().empty());
    EXPECT_EQ(read_status(), "192.168.1.5 02:00:00:00:00:01 30 2000,0\n");
}

}  // namespace
}  // namespace bwtest
