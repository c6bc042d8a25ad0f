// The session's conversation with a scripted kernel: lookups, sequence
// numbers, acknowledgements, refusals and events.
#include <gtest/gtest.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>

#include <cerrno>
#include <cstring>

#include "fake_kernel.h"
#include "tools/manager/error.h"
#include "tools/manager/session.h"

namespace {

nlmsghdr header(const std::vector<uint8_t>& m) {
    nlmsghdr h;
    std::memcpy(&h, m.data(), sizeof h);
    return h;
}

struct Session : testing::Test {
    std::shared_ptr<fake::kernel> kernel = std::make_shared<fake::kernel>();
    manager::session s{fake::transport(kernel)};
};

TEST_F(Session, ResolvesTheFamilyOnceByName) {
    EXPECT_EQ(s.family().id, fake::kFamilyId);
    EXPECT_EQ(s.family().group("bwevents"), fake::kGroupId);
    s.start();
    s.stop();
    ASSERT_EQ(kernel->sent.size(), 3u);
    EXPECT_EQ(header(kernel->sent[0]).nlmsg_type, GENL_ID_CTRL);
    for (size_t i = 1; i < 3; ++i) EXPECT_EQ(header(kernel->sent[i]).nlmsg_type, fake::kFamilyId);
    EXPECT_EQ(kernel->sent[1][16], BW_NL_CMD_START);
    EXPECT_EQ(kernel->sent[2][16], BW_NL_CMD_STOP);
}

TEST_F(Session, EveryRequestHasItsOwnSequenceAndThePort) {
    s.reset_counters();
    s.set_gateway({{10, 0, 0, 0}}, {{255, 0, 0, 0}});
    ASSERT_EQ(kernel->sent.size(), 3u);
    uint32_t last = 0;
    for (const auto& m : kernel->sent) {
        EXPECT_GT(header(m).nlmsg_seq, last);
        last = header(m).nlmsg_seq;
        EXPECT_EQ(header(m).nlmsg_pid, 4242u);
    }
}

TEST_F(Session, MissingFamilyMeansTheModuleIsNotLoaded) {
    kernel->family_registered = false;
    try {
        s.start();
        FAIL() << "no error";
    } catch (const manager::error& e) {
        EXPECT_EQ(e.code(), ENOENT);
        EXPECT_STREQ(e.what(), "module not loaded (no generic netlink family \"bandwidth\")");
    }
}

TEST_F(Session, RefusalsBecomeErrors) {
    struct scenario {
        int error;
        const char* text;
        void (*run)(manager::session&);
    };
    const scenario cases[] = {
        {-EPERM, "permission denied: needs CAP_NET_ADMIN", [](manager::session& s) { s.start(); }},
        {-EPERM, "permission denied: needs CAP_NET_ADMIN (or the module is out of memory)",
         [](manager::session& s) { s.set_gateway({}, {}); }},
        {-EOPNOTSUPP, "operation not supported by the module", [](manager::session& s) { s.reset_counters(); }},
        {-EINVAL, "invalid argument: the module refused the request",
         [](manager::session& s) {
             manager::rule r;
             s.add_rules({&r, 1});
         }},
    };
    for (const auto& c : cases) {
        kernel->command_error = c.error;
        try {
            c.run(s);
            ADD_FAILURE() << "no error for " << c.text;
        } catch (const manager::error& e) {
            EXPECT_EQ(e.code(), -c.error);
            EXPECT_STREQ(e.what(), c.text);
        }
    }
}

TEST_F(Session, ManyRulesGoInSeveralCommandsAndAFailureSaysWhich) {
    std::vector<manager::rule> rules(300);
    s.add_rules(rules);
    // Address rules without quotas take 20 bytes: 203 fit in the first message.
    EXPECT_EQ(kernel->commands_seen, 2);
    for (size_t i = 1; i < kernel->sent.size(); ++i) EXPECT_LE(kernel->sent[i].size(), 4096u);

    kernel->commands_seen = 0;
    kernel->fail_from_command = 2;
    try {
        s.add_rules(rules);
        FAIL() << "no error";
    } catch (const manager::error& e) {
        EXPECT_STREQ(e.what(),
                     "client command 2 of 2: invalid argument: the module refused the request; the rules of "
                     "the earlier commands are installed");
    }
}

TEST_F(Session, AcknowledgementOfAnotherRequestIsSkipped) {
    s.family();
    std::vector<uint8_t> stale = manager::plain_request(fake::kFamilyId, 6);
    manager::stamp(stale, 999, 0);
    kernel->queue.push_back(fake::ack_for(stale, -EINVAL));
    EXPECT_NO_THROW(s.start());
}

TEST_F(Session, EventsWhileWaitingAreKept) {
    s.subscribe();
    EXPECT_EQ(kernel->joined, std::vector<uint32_t>{fake::kGroupId});
    kernel->queue_event(2, {8, 0, 2, 0, 10, 1, 0, 5});
    s.start();  // reads past the event to its acknowledgement
    kernel->queue_event(3, {8, 0, 7, 0, 10, 0, 0, 0});
    auto first = s.next_event();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, manager::event_kind::over_quota);
    EXPECT_EQ(first->ip, (manager::ipv4{{10, 1, 0, 5}}));
    auto second = s.next_event();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->kind, manager::event_kind::release);
    EXPECT_EQ(second->id, 10u);
    EXPECT_FALSE(s.next_event());
}

TEST_F(Session, NoAnswerIsAnError) {
    s.family();
    struct silent : manager::netlink_transport {
        uint32_t port_id() const override { return 1; }
        void send(std::span<const uint8_t>) override {}
        size_t receive(std::span<uint8_t>) override { return 0; }
        void join_group(uint32_t) override {}
    };
    manager::session quiet(std::make_unique<silent>());
    EXPECT_THROW(quiet.start(), manager::error);
}

}  // namespace
