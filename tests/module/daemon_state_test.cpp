// The module's own state (command 12), and what the family refuses of the
// daemon's commands.
#include <linux/netlink.h>

#include "daemon_fixture.h"

namespace bwtest {
namespace {

using ModuleStateTest = daemon_test;
using DaemonRefusalTest = daemon_test;

TEST_F(ModuleStateTest, TellsSubnetStartRulesAndTheLoad)
{
    ::manager::module_state fresh = daemon->state();
    EXPECT_FALSE(fresh.lan);
    EXPECT_FALSE(fresh.started);
    EXPECT_EQ(fresh.rules, 0u);
    EXPECT_NE(fresh.instance, 0u);

    run("192.168.1.0/24");
    ASSERT_EQ(mgr->rules({{BW_MATCH_IP, "192.168.1.2", "", "", 1, 1}, {BW_MATCH_MAC, "", "", "02:00:00:00:00:01", 1, 1}}), 0);
    ::manager::module_state running = daemon->state();
    ASSERT_TRUE(running.lan);
    EXPECT_EQ(running.lan->network, ip("192.168.1.0"));
    EXPECT_EQ(running.lan->mask, ip("255.255.255.0"));
    EXPECT_TRUE(running.started);
    EXPECT_EQ(running.rules, 2u);
    EXPECT_EQ(running.instance, fresh.instance) << "the same load";

    ASSERT_EQ(mgr->stop(), 0);
    EXPECT_EQ(daemon->state().rules, 0u);
    // A failed gateway command leaves no subnet.
    EXPECT_EQ(mgr->command(BW_NL_CMD_GW), -KS_EINVAL);
    EXPECT_FALSE(daemon->state().lan);
    EXPECT_TRUE(daemon->state().started) << "nothing stops counting";
}

TEST_F(ModuleStateTest, EveryLoadHasItsOwnInstance)
{
    uint64_t first = daemon->state().instance;
    reload_module();
    uint64_t second = daemon->state().instance;
    EXPECT_NE(second, 0u);
    EXPECT_NE(second, first);
}

TEST_F(DaemonRefusalTest, EveryNewCommandNeedsNetAdmin)
{
    run("10.0.0.0/8");
    send("10.0.0.1", "8.8.8.8", 100);
    host::set_credentials({.net_admin = false});
    manager unprivileged;
    host::set_credentials({});
    for (uint8_t cmd :
         {BW_NL_CMD_RECORDS, BW_NL_CMD_TAKE, BW_NL_CMD_RESTORE, BW_NL_CMD_REAPPLY, BW_NL_CMD_MODULE, BW_NL_CMD_LENGTH})
        EXPECT_EQ(unprivileged.command(cmd), -KS_EPERM) << "command " << int(cmd);
    EXPECT_EQ(record_of("10.0.0.1")->up_bytes, 100u) << "the refused take took nothing";
}

TEST_F(DaemonRefusalTest, DumpsAndBadAttributesAreRefusedBeforeTheHandler)
{
    run("10.0.0.0/8");
    send("10.0.0.1", "8.8.8.8", 100);
    for (uint8_t cmd : {BW_NL_CMD_RECORDS, BW_NL_CMD_TAKE, BW_NL_CMD_MODULE})
        EXPECT_EQ(mgr->command(cmd, {}, NLM_F_DUMP), -KS_EOPNOTSUPP) << "command " << int(cmd);
    struct bad {
        uint8_t cmd;
        attr a;
        int error;
    };
    std::vector<bad> cases = {
        {BW_NL_CMD_TAKE, u32_attr(BW_NL_ATTR_CURSOR, 0), -KS_ERANGE},
        {BW_NL_CMD_RECORDS, raw_attr(BW_NL_ATTR_CURSOR, {}), -KS_ERANGE},
        {BW_NL_CMD_RESTORE, raw_attr(BW_NL_ATTR_RECORDS, {1, 2}), -KS_ERANGE},
        {BW_NL_CMD_TAKE, raw_attr(BW_NL_ATTR_IP, {1, 2}), -KS_ERANGE},
    };
    for (const bad& c : cases)
        EXPECT_EQ(mgr->command(c.cmd, {c.a}), c.error) << "command " << int(c.cmd);
    EXPECT_EQ(record_of("10.0.0.1")->up_bytes, 100u);
    // Attributes the commands do not read pass with any payload, as in the
    // five older commands.
    EXPECT_EQ(mgr->command(BW_NL_CMD_REAPPLY, {raw_attr(9, {1}), raw_attr(10, {}), raw_attr(40, {7})}), 0);
    // The old commands keep their policy: attributes 3 and 4 pass unread.
    EXPECT_EQ(mgr->command(BW_NL_CMD_RESET, {raw_attr(BW_NL_ATTR_RECORDS, {1}), raw_attr(BW_NL_ATTR_CURSOR, {1})}), 0);
}

TEST_F(DaemonRefusalTest, ACursorPastTheEndGivesAnEmptyLastPage)
{
    run("10.0.0.0/8");
    send("10.0.0.1", "8.8.8.8", 100);
    host::nl_socket& sock = mgr->socket();
    for (uint64_t cursor : {uint64_t(BW_PAGE_CURSOR_TREE + 0xffffffffULL + 1), ~uint64_t(0)}) {
        bytes request = mgr->build(BW_NL_CMD_TAKE, {u64_attr(BW_NL_ATTR_CURSOR, cursor)}, NLM_F_REQUEST, mgr->family_id());
        ASSERT_EQ(sock.send(request.data(), request.size()), long(request.size()));
        std::vector<uint8_t> reply(8192);
        long n = sock.recv(reply.data(), reply.size());
        ASSERT_GT(n, 0);
        auto page = ::manager::decode_records_page(std::span(reply.data(), size_t(n)), mgr->family_id());
        ASSERT_TRUE(page);
        EXPECT_TRUE(page->records.empty());
        EXPECT_FALSE(page->next);
    }
    EXPECT_EQ(record_of("10.0.0.1")->up_bytes, 100u);
}

}  // namespace
}  // namespace bwtest
