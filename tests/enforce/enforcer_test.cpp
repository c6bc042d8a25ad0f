// The enforcer's bookkeeping and its answers to nftables failures, on a
// scripted runner: the real nftables cannot be made to fail on demand.
// What the real nftables makes of the same calls is in nft_table_test.cpp.
#include <gtest/gtest.h>

#include "tools/bwd/enforce/enforcer.h"

namespace {

using namespace bwd::enforce;

manager::ipv4 ip(const char* t) { return *manager::parse_ipv4(t); }
manager::mac_address mac(const char* t) { return *manager::parse_mac(t); }

struct scripted_nft : nft_runner {
    scripted_nft(std::vector<std::string>* s, int* f) : scripts(s), failures_left(f) {}
    std::vector<std::string>* scripts;
    int* failures_left;  // the next this many scripts are refused
    nft_result run(const std::string& script) override {
        scripts->push_back(script);
        if (*failures_left > 0) {
            --*failures_left;
            return {false, "", "Error: Could not process rule: Operation not permitted"};
        }
        return {true, "", ""};
    }
};

struct Enforcer : testing::Test {
    std::vector<std::string> scripts;
    int failures = 0;
    std::vector<std::pair<log_level, std::string>> logged;
    enforcer e{std::make_unique<scripted_nft>(&scripts, &failures),
               [this](log_level l, const std::string& m) { logged.emplace_back(l, m); }};
    table_layout layout{"bandwidth", {125000}};
    held_client blocked{ip("10.0.0.5"), mac("02:00:00:00:00:05"), {action_kind::block, 0}};
    held_client throttled{ip("10.0.0.6"), mac("02:00:00:00:00:06"), {action_kind::throttle, 125000}};

    static bool replaces(const std::string& s) { return s.find("delete table inet bandwidth\n") != std::string::npos; }
};

TEST_F(Enforcer, ChangesGoAsElementUpdates) {
    e.reset(layout, {throttled});
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_TRUE(replaces(scripts[0]));
    EXPECT_NE(scripts[0].find("elements = { 10.0.0.6 }"), std::string::npos);

    e.hold(blocked);
    e.hold(blocked);  // held already: nothing to do
    e.release(ip("10.0.0.6"));
    e.release(ip("10.0.0.99"));  // never held
    e.release_all();
    std::vector<std::string> expected{
        "add element inet bandwidth block_ip { 10.0.0.5 }\n"
        "add element inet bandwidth block_mac { 02:00:00:00:00:05 }\n",
        "delete element inet bandwidth throttle0_ip { 10.0.0.6 }\n"
        "delete element inet bandwidth throttle0_mac { 02:00:00:00:00:06 }\n"
        "flush set inet bandwidth throttle0_ip6\n"
        "delete element inet bandwidth throttle0_up_mac { 02:00:00:00:00:06 : \"throttle0_m020000000006_up\" }\n"
        "delete element inet bandwidth throttle0_up_ip { 10.0.0.6 : \"throttle0_m020000000006_up\" }\n"
        "delete element inet bandwidth throttle0_down_ip { 10.0.0.6 : \"throttle0_m020000000006_down\" }\n"
        "flush chain inet bandwidth throttle0_learn6\n"
        "flush chain inet bandwidth throttle0_down6\n"
        "delete set inet bandwidth throttle0_m020000000006_ip6\n"
        "delete limit inet bandwidth throttle0_m020000000006_up\n"
        "delete limit inet bandwidth throttle0_m020000000006_down\n",
        "delete element inet bandwidth block_ip { 10.0.0.5 }\n"
        "delete element inet bandwidth block_mac { 02:00:00:00:00:05 }\n"
        "flush set inet bandwidth block_ip6\n",
    };
    EXPECT_EQ(std::vector<std::string>(scripts.begin() + 1, scripts.end()), expected);
    EXPECT_TRUE(e.held().empty());
    EXPECT_TRUE(logged.empty());
}

TEST_F(Enforcer, NotifyTouchesNoSetButIsHeld) {
    e.reset(layout, {});
    e.hold({ip("10.0.0.7"), mac("02:00:00:00:00:07"), {action_kind::notify, 0}});
    EXPECT_EQ(scripts.size(), 1u);
    EXPECT_EQ(e.held().size(), 1u);
}

TEST_F(Enforcer, AFailedUpdateReplacesTheTable) {
    e.reset(layout, {});
    failures = 1;
    e.hold(blocked);
    ASSERT_EQ(scripts.size(), 3u);
    EXPECT_TRUE(replaces(scripts[2]));
    EXPECT_NE(scripts[2].find("elements = { 10.0.0.5 }"), std::string::npos);
    EXPECT_TRUE(e.in_step());
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0].first, log_level::error);
    EXPECT_EQ(logged[0].second,
              "nftables: cannot update the sets of table inet bandwidth: Error: Could not process rule: "
              "Operation not permitted; counting goes on, enforcement will be retried");
    EXPECT_EQ(logged[1], std::pair(log_level::info, std::string("nftables: table inet bandwidth is in place again")));
}

TEST_F(Enforcer, OutOfStepUntilARetrySucceeds) {
    failures = 3;
    e.reset(layout, {blocked});  // refused
    EXPECT_FALSE(e.in_step());
    e.hold(throttled);  // refused: out of step, so the whole table is tried
    EXPECT_FALSE(e.retry());  // refused
    EXPECT_TRUE(e.retry());
    EXPECT_TRUE(e.retry());  // in step: nothing sent
    ASSERT_EQ(scripts.size(), 4u);
    for (const auto& s : scripts) EXPECT_TRUE(replaces(s));
    EXPECT_NE(scripts[3].find("elements = { 10.0.0.5 }"), std::string::npos);
    EXPECT_NE(scripts[3].find("elements = { 10.0.0.6 }"), std::string::npos);
    // The same failure three times is said once; the recovery once.
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0].first, log_level::error);
    EXPECT_EQ(logged[1].first, log_level::info);
}

TEST_F(Enforcer, ShutdownLeavesTheTableUnlessAsked) {
    e.reset(layout, {blocked});
    e.shutdown(false);
    EXPECT_EQ(scripts.size(), 1u);
    e.shutdown(true);
    ASSERT_EQ(scripts.size(), 3u);
    EXPECT_EQ(scripts[1], "list table inet bandwidth");
    EXPECT_EQ(scripts[2], "table inet bandwidth {}\ndelete table inet bandwidth\n");
    EXPECT_FALSE(e.in_step());
    EXPECT_TRUE(e.held().empty());
}

TEST_F(Enforcer, NoTableNothingToRemove) {
    e.reset_layout(layout);
    failures = 1;  // the listing: there is no such table, or no nftables
    e.remove();
    EXPECT_EQ(scripts, std::vector<std::string>{"list table inet bandwidth"});
    EXPECT_TRUE(logged.empty());
}

}  // namespace
