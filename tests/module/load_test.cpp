// Loading and unloading the module: what each registration step leaves
// behind when it works and when it fails, and that unload frees everything.
#include <sys/stat.h>

#include "core/client_store.h"
#include "harness.h"
#include "status_lines.h"

namespace bwtest {
namespace {

const char kLoadLine[] = "Tarvonelle IP Bandwidth load.\n";
const char kUnloadLine[] = "Tarvonelle IP bandwidth unload.\n";

class LoadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        host::reset();
        ASSERT_EQ(host::slab_live(), 0u);
    }
    void TearDown() override
    {
        host::module_unload();  // nothing when the test unloaded already
        EXPECT_EQ(host::slab_live(), 0u) << "objects left allocated after unload";
    }
};

void forward(const std::string& src, const std::string& dst, uint16_t len,
             const std::string& mac = "02:00:00:00:00:01")
{
    EXPECT_EQ(host::forward(host::ipv4_frame(src, dst, len, mac)), KS_NF_ACCEPT);
}

// Whether the forward hook ran for a packet: with counting on, a packet
// arriving long after the last sweep makes the hook sweep and move the sweep
// time.  Only the module's state shows it when nothing can be counted.
bool hook_runs()
{
    const uint64_t before = bw::check_time.load();
    host::clock_step(5000);
    forward("8.8.8.8", "8.8.4.4", 40);
    return bw::check_time.load() != before;
}

TEST_F(LoadTest, LoadAndUnloadLogOneLineEach)
{
    ASSERT_EQ(host::module_load(), 0);
    EXPECT_EQ(host::log_text(), kLoadLine);
    EXPECT_TRUE(host::proc_exists("bandwidth"));
    EXPECT_EQ(host::proc_mode("bandwidth"), static_cast<unsigned>(S_IFREG | 0444));
    EXPECT_EQ(read_status(), "");
    {
        manager m;
        EXPECT_NE(m.family_id(), 0);
        EXPECT_NE(m.group_id(), 0u);
        forward("192.168.1.5", "8.8.8.8", 60);  // counting is off
        ASSERT_EQ(m.gateway("192.168.1.0/24"), 0);
        forward("192.168.1.5", "8.8.8.8", 60);
        forward("8.8.8.8", "192.168.1.5", 60);
        EXPECT_EQ(read_status(), "");
    }
    EXPECT_EQ(host::log_text(), kLoadLine) << "no other line of the module";

    host::log_clear();
    host::module_unload();
    EXPECT_EQ(host::log_text(), kUnloadLine);
    EXPECT_FALSE(host::proc_exists("bandwidth"));
    EXPECT_EQ(manager().family_id(), 0);
}

TEST_F(LoadTest, FamilyNameTakenLeavesTheModuleWithoutRegistrations)
{
    ks_genl_family other{};
    other.name = "bandwidth";
    other.version = 1;
    ASSERT_EQ(ks_genl_register_family(&other), 0);
    const uint16_t other_id = manager().family_id();
    ASSERT_NE(other_id, 0);

    EXPECT_EQ(host::module_load(), 0);
    EXPECT_EQ(host::log_text(), "bandwidth: Failed to create bandwidth netlink interface.");
    EXPECT_FALSE(host::proc_exists("bandwidth"));
    bw::zevezodir_start.store(1);  // no command can reach the module
    EXPECT_FALSE(hook_runs());

    host::log_clear();
    host::module_unload();
    EXPECT_EQ(host::log_text(), kUnloadLine);
    EXPECT_EQ(manager().family_id(), other_id) << "unload withdrew a family it never registered";
    EXPECT_EQ(ks_genl_unregister_family(&other), 0);
}

TEST_F(LoadTest, StatusFileFailureLeavesTheFamilyAnswering)
{
    host::proc_create_fail_next();
    EXPECT_EQ(host::module_load(), 0);
    EXPECT_EQ(host::log_text(), "show speed proc.");
    EXPECT_FALSE(host::proc_exists("bandwidth"));
    {
        manager m;
        ASSERT_NE(m.family_id(), 0);
        EXPECT_EQ(m.start(), 0);
        EXPECT_EQ(m.gateway("192.168.1.0/24"), 0);
        EXPECT_EQ(m.rules({{BW_MATCH_MAC, "", "", "02:00:00:00:00:01", 1, 1}}), 0);
    }
    EXPECT_FALSE(hook_runs());

    host::log_clear();
    host::module_unload();
    EXPECT_EQ(host::log_text(), kUnloadLine);
    EXPECT_EQ(manager().family_id(), 0) << "the family is still registered";
}

TEST_F(LoadTest, HookFailureStillLogsTheLoadLineAndCountsNothing)
{
    host::nf_register_fail_next();
    EXPECT_EQ(host::module_load(), 0);
    EXPECT_EQ(host::log_text(), kLoadLine);
    EXPECT_TRUE(host::proc_exists("bandwidth"));
    manager m;
    ASSERT_EQ(m.gateway("192.168.1.0/24"), 0);
    ASSERT_EQ(m.start(), 0);
    forward("192.168.1.5", "8.8.8.8", 60);
    forward("8.8.8.8", "192.168.1.5", 60);
    EXPECT_EQ(read_status(), "");
    EXPECT_FALSE(hook_runs());
}

TEST_F(LoadTest, UnloadFreesEveryRecordRuleAndSubnet)
{
    ASSERT_EQ(host::module_load(), 0);
    {
        manager m;
        listener l(m.group_id());
        ASSERT_EQ(m.gateway("192.168.0.0/16"), 0);
        ASSERT_EQ(m.start(), 0);
        ASSERT_EQ(m.rules({{BW_MATCH_MAC, "", "", "02:00:00:00:00:05", 1, 1},
                           {BW_MATCH_IP, "192.168.2.5", "", "", 1, 1},
                           {BW_MATCH_RANGE, "192.168.1.1", "192.168.1.200", "", 1, 1}}),
                  0);
        for (int net = 1; net <= 4; net++)
            for (int octet = 1; octet <= 6; octet++) {
                std::string ip = "192.168." + std::to_string(net) + "." + std::to_string(octet);
                forward(ip, "8.8.8.8", 1500, "02:00:00:00:00:0" + std::to_string(octet));
                forward(ip, "8.8.8.8", 20, "02:00:00:00:00:0" + std::to_string(octet));
                forward("8.8.8.8", ip, 300);
            }
        EXPECT_EQ(parse_status(read_status()).size(), 24u);
        EXPECT_FALSE(l.take().empty());
        // 18 tree nodes, 3 rules, a MAC buffer and the subnet at least.
        EXPECT_GE(host::slab_live(), 23u);
    }
    host::module_unload();
    EXPECT_EQ(host::slab_live(), 0u);
    EXPECT_FALSE(host::proc_exists("bandwidth"));
}

TEST_F(LoadTest, LoadAfterUnloadStartsClean)
{
    ASSERT_EQ(host::module_load(), 0);
    {
        manager m;
        ASSERT_EQ(m.gateway("192.168.1.0/24"), 0);
        ASSERT_EQ(m.start(), 0);
        ASSERT_EQ(m.rules({{BW_MATCH_RANGE, "192.168.1.1", "192.168.1.200", "", 1, 0}}), 0);
        for (const char* ip : {"192.168.1.1", "192.168.1.2", "192.168.1.3"}) {
            forward(ip, "8.8.8.8", 60);
            forward("8.8.8.8", ip, 60);
        }
        ASSERT_EQ(parse_status(read_status()).size(), 3u);
    }
    host::module_unload();
    ASSERT_EQ(host::slab_live(), 0u);

    host::log_clear();
    ASSERT_EQ(host::module_load(), 0);
    EXPECT_EQ(host::log_text(), kLoadLine);
    EXPECT_EQ(read_status(), "") << "records survived the reload";
    manager m;
    ASSERT_NE(m.family_id(), 0);
    listener l(m.group_id());

    // Counting is off again until the start command.
    ASSERT_EQ(m.gateway("192.168.1.0/24"), 0);
    ASSERT_EQ(m.rules({{BW_MATCH_RANGE, "192.168.1.1", "192.168.1.200", "", 1, 0}}), 0);
    forward("192.168.1.9", "8.8.8.8", 1500, "02:00:00:00:00:09");
    forward("8.8.8.8", "192.168.1.9", 60);
    EXPECT_EQ(read_status(), "");
    EXPECT_TRUE(l.take().empty());

    ASSERT_EQ(m.start(), 0);
    forward("192.168.1.9", "8.8.8.8", 1500, "02:00:00:00:00:09");
    forward("8.8.8.8", "192.168.1.9", 60);
    EXPECT_EQ(read_status(), "192.168.1.9 02:00:00:00:00:09 60 1500,1\n");
    auto es = l.take();
    ASSERT_EQ(es.size(), 1u);
    EXPECT_EQ(es[0].cmd, BW_NL_EVT_OVER_QUOTA);
    EXPECT_EQ(es[0].id, 10);
}

}  // namespace
}  // namespace bwtest
