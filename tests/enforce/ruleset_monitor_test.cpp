// nftables' notifications on the real kernel, in a network namespace of
// this test's own: the monitor says when a flowtable may have come, changed
// or gone, and stays quiet for the rest of the ruleset's changes.  Skipped
// where the kernel refuses a namespace or nf_tables.
#include <gtest/gtest.h>
#include <poll.h>

#include "nft_sets.h"
#include "tools/offload/ruleset_monitor.h"

namespace {

struct RulesetMonitor : testing::Test {
    std::unique_ptr<offload::ruleset_monitor> monitor;
    std::unique_ptr<bwd::enforce::nft_runner> nft = bwd::enforce::open_libnftables();

    void SetUp() override {
        if (std::string why = nft_sets::own_namespace(); !why.empty()) GTEST_SKIP() << why;
        std::string error;
        monitor = offload::open_ruleset_monitor(error);
        ASSERT_TRUE(monitor) << error;
    }

    void run(const std::string& script) {
        auto r = nft->run(script);
        ASSERT_TRUE(r.ok) << script << ": " << r.error;
    }

    // Whether the descriptor became readable, then what the monitor made
    // of all that came.
    bool told() {
        pollfd p{monitor->fd(), POLLIN, 0};
        if (::poll(&p, 1, 0) != 1) return false;
        return monitor->flowtables_changed();
    }
};

TEST_F(RulesetMonitor, TellsOfFlowtablesAndOfLittleElse) {
    // A kernel without flowtables (the VM test's has them) runs the rest.
    const bool flowtables = nft->run("table inet probe { flowtable f { hook ingress priority 0; }; }\n"
                                     "delete table inet probe\n")
                                .ok;
    monitor->flowtables_changed();
    // nftables notifies before the command returns: no waiting.
    struct {
        const char* script;
        bool flowtables;
        bool needs_flowtables;
    } steps[] = {
        {"table inet filter { chain forward { type filter hook forward priority 0; }; }", false, false},
        {"table inet filter { flowtable ft { hook ingress priority 0; counter; }; }", true, true},
        {"table ip other { set s { type ipv4_addr; }; chain c { ip daddr @s counter; }; }", false, false},
        {"add element ip other s { 192.0.2.1 }", false, false},
        {"delete element ip other s { 192.0.2.1 }", false, false},
        {"flush chain ip other c", false, false},
        {"add rule inet filter forward meta l4proto tcp flow add @ft", false, true},
        {"flush chain inet filter forward", false, false},
        {"delete flowtable inet filter ft", true, true},
        {"table inet filter { flowtable ft { hook ingress priority 0; }; }", true, true},
        // A table takes its flowtables along; any table's removal is told.
        {"delete table inet filter", true, false},
        {"delete table ip other", true, false},
    };
    for (const auto& s : steps) {
        if (s.needs_flowtables && !flowtables) continue;
        run(s.script);
        EXPECT_EQ(told(), s.flowtables) << s.script;
        EXPECT_FALSE(monitor->flowtables_changed()) << "read twice: " << s.script;
    }
}

}  // namespace
