// An event socket that overflows, on the user-space kernel with the module:
// the session hands out the events queued before the loss, then throws
// events_lost once, then goes on with later events; a session that both
// transacts and listens keeps the same order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "module/host/host.h"
#include "tools/manager/host/host_transport.h"
#include "tools/manager/session.h"

namespace {

struct EventLoss : testing::Test {
    void SetUp() override {
        host::reset();
        ASSERT_EQ(host::module_load(), 0);
        control = std::make_unique<manager::session>(manager::open_host_netlink());
        control->set_gateway(*manager::parse_ipv4("10.0.0.0"), *manager::parse_ipv4("255.255.0.0"));
        manager::rule all;
        all.kind = manager::match_kind::range;
        all.first = *manager::parse_ipv4("10.0.0.1");
        all.last = *manager::parse_ipv4("10.0.255.254");
        all.up_kib = 1;
        control->add_rules({&all, 1});
        control->start();
    }
    void TearDown() override {
        control.reset();
        host::module_unload();
        EXPECT_EQ(host::slab_live(), 0u);
        host::reset();
    }

    // One over-quota event per client: its first upload passes 1 KiB.
    static void cross(int first, int count) {
        for (int i = first; i < first + count; ++i)
            host::forward(host::ipv4_frame("10.0." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1),
                                           "8.8.8.8", 1500, "02:00:00:00:00:01"));
    }
    static std::string client(int i) {
        return "10.0." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1);
    }

    std::unique_ptr<manager::session> control;
};

// SO_RCVBUF 4096: a limit of 8192 bytes, room for two events.
constexpr size_t kTiny = 4096;

TEST_F(EventLoss, QueuedEventsComeFirstThenTheLossOnceThenLaterEvents) {
    manager::session listener(manager::open_host_netlink(kTiny));
    listener.subscribe();
    cross(0, 6);
    std::vector<std::string> got;
    int losses = 0;
    for (;;) {
        try {
            auto ev = listener.next_event();
            if (!ev) break;
            got.push_back(manager::format_ipv4(*ev->ip));
        } catch (const manager::events_lost& e) {
            EXPECT_EQ(e.code(), ENOBUFS);
            EXPECT_EQ(got.size(), 2u) << "the loss comes after the events queued before it";
            ++losses;
        }
    }
    EXPECT_EQ(losses, 1);
    EXPECT_EQ(got, (std::vector<std::string>{client(0), client(1)}));

    // The socket takes events again.
    cross(6, 2);
    auto a = listener.next_event();
    auto b = listener.next_event();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(manager::format_ipv4(*a->ip), client(6));
    EXPECT_EQ(manager::format_ipv4(*b->ip), client(7));
    EXPECT_FALSE(listener.next_event());
}

TEST_F(EventLoss, ACommandOnAnOverflowedSessionStillCompletesAndTheLossStaysInPlace) {
    manager::session both(manager::open_host_netlink(kTiny));
    both.subscribe();
    cross(0, 5);
    // The records reply and the acknowledgement are queued behind the
    // overflow; the command completes all the same.
    EXPECT_EQ(both.records().size(), 5u);
    std::vector<std::string> got;
    bool lost = false;
    for (;;) {
        try {
            auto ev = both.next_event();
            if (!ev) break;
            EXPECT_FALSE(lost) << "no event after the loss was queued";
            got.push_back(manager::format_ipv4(*ev->ip));
        } catch (const manager::events_lost&) {
            EXPECT_FALSE(lost) << "reported once";
            lost = true;
        }
    }
    EXPECT_TRUE(lost);
    EXPECT_EQ(got, (std::vector<std::string>{client(0), client(1)}));
}

TEST_F(EventLoss, PollingHandsOutWhatIsQueuedAndNeverWaits) {
    manager::session listener(manager::open_host_netlink(kTiny));
    listener.subscribe();
    EXPECT_EQ(listener.descriptor(), -1) << "the user-space kernel has no descriptor";
    EXPECT_FALSE(listener.poll_event());
    cross(0, 4);
    ASSERT_TRUE(listener.poll_event());
    ASSERT_TRUE(listener.poll_event());
    EXPECT_THROW(listener.poll_event(), manager::events_lost);
    EXPECT_FALSE(listener.poll_event());
}

TEST_F(EventLoss, ARoomyListenerLosesNothing) {
    manager::session listener(manager::open_host_netlink(size_t(1) << 20));
    listener.subscribe();
    cross(0, 150);
    size_t n = 0;
    while (listener.next_event()) ++n;
    EXPECT_EQ(n, 150u);
}

}  // namespace
