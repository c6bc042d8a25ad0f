// The watch over flowtables on a scripted ruleset and a recording
// conntrack table: when it speaks, and that it deletes a held client's
// connections only while something offloads.  The real conntrack's
// deletion is in conntrack_test.cpp.
#include <gtest/gtest.h>

#include "tools/bwd/enforce/offload_watch.h"

namespace {

using namespace bwd::enforce;

constexpr char kSoftware[] =
    "table inet filter {\n\tflowtable ft {\n\t\thook ingress priority filter\n\t\tdevices = { lan, wan }\n"
    "\t\tcounter\n\t}\n}\n";
// What the daemon's own table adds while something offloads.
constexpr char kOwn[] = "table inet bandwidth {\n\tflowtable held {\n\t\thook ingress priority filter\n\t}\n}\n";
constexpr char kHardware[] =
    "table inet filter {\n\tflowtable ft {\n\t\thook ingress priority filter\n\t\tdevices = { lan, wan }\n"
    "\t\tcounter\n\t}\n}\ntable ip hw {\n\tflowtable nic {\n\t\thook ingress priority filter\n"
    "\t\tdevices = { eth1 }\n\t\tflags offload\n\t}\n}\n";

struct ruleset : nft_runner {
    std::string listing;
    std::string refusal;  // when set, every script is refused
    nft_result run(const std::string& script) override {
        EXPECT_EQ(script, "list flowtables");
        if (!refusal.empty()) return {false, "", refusal};
        return {true, listing, ""};
    }
};

struct recording_conntrack : offload::conntrack_table {
    std::vector<std::string>* forgotten;
    std::vector<offload::tracked_flow> flows;
    explicit recording_conntrack(std::vector<std::string>* f) : forgotten(f) {
        auto a = [](const char* t) { return *manager::parse_ipv4(t); };
        // 192.168.1.5 has an offloaded download; 192.168.1.6 a flow on
        // the slow path.
        flows.push_back({1, a("203.0.113.9"), a("192.168.1.5"), a("192.168.1.5"), a("203.0.113.9"), 0, 0, true, true});
        flows.push_back({2, a("192.168.1.6"), a("203.0.113.9"), a("203.0.113.9"), a("192.168.1.6"), 0, 0, true, false});
    }
    bool ipv4_flows(std::vector<offload::tracked_flow>& out, std::string&) override {
        out = flows;
        return true;
    }
    long forget(const manager::ipv4& a, std::string&) override {
        forgotten->push_back(manager::format_ipv4(a));
        return 2;
    }
};

struct OffloadWatch : testing::Test {
    ruleset rules;
    std::vector<std::string> forgotten;
    std::vector<std::pair<log_level, std::string>> logged;
    int flushes = 0;
    offload_watch watch{rules, [this](std::string&) { return std::make_unique<recording_conntrack>(&forgotten); },
                        [this](log_level l, const std::string& m) { logged.emplace_back(l, m); },
                        [this](std::string&) { return ++flushes > 0; }};
    manager::ipv4 client = *manager::parse_ipv4("192.168.1.5");
};

TEST_F(OffloadWatch, SaysWhenFlowtablesComeAndGo) {
    EXPECT_FALSE(watch.poll("bandwidth"));
    EXPECT_TRUE(logged.empty());

    rules.listing = kSoftware;
    EXPECT_TRUE(watch.poll("bandwidth"));
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].first, log_level::info);
    EXPECT_EQ(logged[0].second.rfind("offload: flowtable inet filter ft (devices lan, wan; counter): offloaded flows "
                                     "skip the forward hook",
                                     0),
              0u)
        << logged[0].second;
    EXPECT_FALSE(watch.poll("bandwidth"));  // unchanged: said once
    rules.listing = std::string(kSoftware) + kOwn;
    EXPECT_FALSE(watch.poll("bandwidth"));  // its own is none of the admin's
    EXPECT_EQ(logged.size(), 1u);

    rules.listing = kHardware;
    EXPECT_TRUE(watch.poll("bandwidth"));
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[1].first, log_level::warning);
    EXPECT_NE(logged[1].second.find("flowtable ip hw nic (devices eth1; hardware offload): flows offloaded to the "
                                    "hardware never reach the CPU"),
              std::string::npos)
        << logged[1].second;

    rules.listing = "";
    EXPECT_TRUE(watch.poll("bandwidth"));
    ASSERT_EQ(logged.size(), 4u);
    EXPECT_EQ(logged[2].second, "offload: flowtable inet filter ft (devices lan, wan; counter) is gone: the forward "
                                "hook sees those flows again");
    EXPECT_FALSE(watch.offloading());
}

TEST_F(OffloadWatch, ARefusedListingIsSaidOnceAndKeepsWhatWasKnown) {
    rules.listing = kSoftware;
    watch.poll("bandwidth");
    rules.refusal = "Error: Could not process rule: Operation not permitted";
    EXPECT_FALSE(watch.poll("bandwidth"));
    EXPECT_FALSE(watch.poll("bandwidth"));
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[1].second, "nftables: cannot list the flowtables: Error: Could not process rule: Operation not "
                                "permitted");
    EXPECT_TRUE(watch.offloading());
}

TEST_F(OffloadWatch, TakesHeldClientsOffTheFastPathOnlyWhileSomethingOffloads) {
    EXPECT_EQ(watch.take_off_fast_path(client), 0);
    EXPECT_TRUE(forgotten.empty());

    rules.listing = kSoftware;
    watch.poll("bandwidth");
    // Offloaded: the route cache goes, which ends its offload at its next
    // packet; the rest of its connections are deleted.
    EXPECT_EQ(watch.take_off_fast_path(client), 2);
    EXPECT_EQ(forgotten, std::vector<std::string>{"192.168.1.5"});
    EXPECT_EQ(flushes, 1);
    // Nothing offloaded: the others' flows keep their fast path.
    EXPECT_EQ(watch.take_off_fast_path(*manager::parse_ipv4("192.168.1.6")), 2);
    EXPECT_EQ(flushes, 1);
    EXPECT_EQ(forgotten, (std::vector<std::string>{"192.168.1.5", "192.168.1.6"}));
    // While the fast path is counted from them, the entries stay for its
    // last reading; the route cache goes all the same.
    EXPECT_EQ(watch.take_off_fast_path(client, offload_watch::entries::keep), 0);
    EXPECT_EQ(forgotten.size(), 2u);
    EXPECT_EQ(flushes, 2);
}

TEST_F(OffloadWatch, AConntrackThatCannotBeOpenedIsLoggedAndTriedAgain) {
    int opened = 0;
    offload_watch w{rules,
                    [&](std::string& error) -> std::unique_ptr<offload::conntrack_table> {
                        ++opened;
                        error = "conntrack: cannot open its netlink socket: Protocol not supported";
                        return nullptr;
                    },
                    [this](log_level l, const std::string& m) { logged.emplace_back(l, m); }};
    rules.listing = kSoftware;
    w.poll("bandwidth");
    EXPECT_EQ(w.take_off_fast_path(client), -1);
    EXPECT_EQ(w.take_off_fast_path(client), -1);
    EXPECT_EQ(opened, 2);
    EXPECT_EQ(logged.back(), (std::pair<log_level, std::string>{
                                 log_level::error, "offload: cannot take the flows of 192.168.1.5 off the fast path: "
                                                   "conntrack: cannot open its netlink socket: Protocol not supported"}));
}

}  // namespace
