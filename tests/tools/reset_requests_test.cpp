// Reset requests for the status file.
#include <gtest/gtest.h>

#include "tools/manager/reset_requests.h"

namespace {

manager::reset_target target(uint8_t last_mac, manager::ipv4 ip) {
    return {manager::mac_address{{0x00, 0x11, 0x22, 0xaa, 0xbb, last_mac}}, ip};
}

TEST(ResetToken, MacEqualsAddress) {
    EXPECT_EQ(manager::reset_token(target(0xcc, {{192, 168, 1, 23}})), "00:11:22:aa:bb:cc=192.168.1.23");
}

TEST(ResetWrites, TokensJoinedBySpacesWithinTheLimit) {
    // Tokens of 33 bytes: three make 101 bytes with their spaces, a fourth
    // would make 135.
    std::vector<manager::reset_target> targets;
    for (int i = 0; i < 7; ++i) targets.push_back(target(uint8_t(i), {{192, 168, 100, uint8_t(100 + i)}}));
    auto writes = manager::reset_writes(targets);
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0],
              "00:11:22:aa:bb:00=192.168.100.100 00:11:22:aa:bb:01=192.168.100.101 "
              "00:11:22:aa:bb:02=192.168.100.102");
    EXPECT_EQ(writes[2], "00:11:22:aa:bb:06=192.168.100.106");
    for (const auto& w : writes) {
        EXPECT_LE(w.size(), 127u);
        EXPECT_NE(w.front(), ' ');
        EXPECT_NE(w.back(), ' ');
    }
}

TEST(ResetWrites, SplitsExactlyAtTheLimit) {
    struct scenario {
        size_t limit;
        size_t writes;
    };
    // Two tokens of 27 bytes need 55 with the space between them.
    const std::vector<manager::reset_target> targets = {target(1, {{10, 0, 0, 11}}), target(2, {{10, 0, 0, 12}})};
    const size_t token = manager::reset_token(targets[0]).size();
    ASSERT_EQ(token, 27u);
    const scenario cases[] = {{2 * token + 1, 1}, {2 * token, 2}, {token, 2}};
    for (const auto& c : cases) EXPECT_EQ(manager::reset_writes(targets, c.limit).size(), c.writes) << c.limit;
}

TEST(ResetWrites, NoTargetsNoWrites) { EXPECT_TRUE(manager::reset_writes({}).empty()); }

}  // namespace
