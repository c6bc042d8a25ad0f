// Over-quota actions as the configuration writes them.
#include <gtest/gtest.h>

#include "tools/bwd/enforce/action.h"

namespace {

using bwd::enforce::action;
using bwd::enforce::action_kind;

TEST(Action, Parses) {
    struct scenario {
        const char* text;
        action expected;
    };
    const scenario cases[] = {
        {"notify", {action_kind::notify, 0}},
        {"block", {action_kind::block, 0}},
        {"  block ", {action_kind::block, 0}},
        {"throttle 1 Mbit/s", {action_kind::throttle, 125000}},
        {"throttle 1Mbit/s", {action_kind::throttle, 125000}},
        {"throttle 1.5 Mbit/s", {action_kind::throttle, 187500}},
        {"throttle 512 kbit/s", {action_kind::throttle, 64000}},
        {"throttle 2 Gbit/s", {action_kind::throttle, 250000000}},
        {"throttle 1000 bit/s", {action_kind::throttle, 125}},
        {"throttle 100 kB/s", {action_kind::throttle, 100000}},
        {"throttle 1 MB/s", {action_kind::throttle, 1000000}},
        {"throttle 64 KiB/s", {action_kind::throttle, 65536}},
        {"throttle 2 MiB/s", {action_kind::throttle, 2097152}},
        {"throttle 1 GiB/s", {action_kind::throttle, 1073741824}},
        {"throttle 0.25 MB/s", {action_kind::throttle, 250000}},
        {"throttle 1001 B/s", {action_kind::throttle, 1001}},
        {"throttle 0.000001 Gbit/s", {action_kind::throttle, 125}},
        {"throttle 1.000000000 Gbit/s", {action_kind::throttle, 125000000}},
        {"throttle 12.5 GB/s", {action_kind::throttle, 12500000000}},
    };
    for (const auto& c : cases) {
        action a = bwd::enforce::parse_action(c.text);
        EXPECT_EQ(a, c.expected) << c.text << " gave " << bwd::enforce::describe(a);
        EXPECT_EQ(bwd::enforce::parse_action(bwd::enforce::describe(a)), a) << c.text;
    }
}

TEST(Action, RefusesWithTheReason) {
    struct scenario {
        const char* text;
        const char* message;
    };
    const scenario cases[] = {
        {"drop", "unknown action \"drop\": expected notify, block or throttle RATE"},
        {"", "unknown action \"\""},
        {"throttle", "throttle needs a rate"},
        {"throttled 1 Mbit/s", "unknown action"},
        {"throttle fast", "invalid rate \"fast\": expected a number and a unit"},
        {"throttle 1", "unknown unit \"\""},
        {"throttle 1 mbit/s", "unknown unit \"mbit/s\""},
        {"throttle 1 Mbps", "unknown unit \"Mbps\""},
        {"throttle 999 bit/s", "out of range"},
        {"throttle 0.3 kbit/s", "out of range"},
        {"throttle 101 Gbit/s", "out of range"},
        {"throttle 1.2.3 Mbit/s", "unknown unit \".3 Mbit/s\""},
        {"throttle 99999999999999999999 Mbit/s", "out of range"},
        {"throttle 1.0000000001 Mbit/s", "more than 9 decimals"},
    };
    for (const auto& c : cases) {
        try {
            bwd::enforce::parse_action(c.text);
            ADD_FAILURE() << c.text << " was taken";
        } catch (const bwd::enforce::action_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.text << ": " << e.what();
        }
    }
}

}  // namespace
