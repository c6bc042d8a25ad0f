// Decoding the module's events: every combination of attributes it sends.
#include <gtest/gtest.h>

#include <cstring>

#include "tools/manager/events.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint16_t kFamily = 0x1a;

bytes header(uint32_t len, uint8_t cmd) {
    bytes b(20, 0);
    std::memcpy(b.data(), &len, 4);
    b[4] = 0x1a;
    b[16] = cmd;
    b[17] = 1;
    return b;
}

const bytes kIpAttr = {8, 0, 2, 0, 0xc0, 0xa8, 0x01, 0x05};
const bytes kIdAttr = {8, 0, 7, 0, 0x14, 0, 0, 0};
const bytes kMacAttr = {22, 0, 9, 0, '0', '0', ':', '1', '1', ':', '2', '2', ':', 'a', 'a', ':', 'b', 'b', ':', 'c', 'c', 0, 0, 0};

bytes event(uint8_t cmd, std::initializer_list<const bytes*> attrs) {
    bytes b;
    for (const bytes* a : attrs) b.insert(b.end(), a->begin(), a->end());
    bytes h = header(uint32_t(20 + b.size()), cmd);
    h.insert(h.end(), b.begin(), b.end());
    return h;
}

TEST(DecodeEvent, SizesTheModuleSends) {
    struct scenario {
        const char* name;
        bytes message;
        size_t size;
        manager::event_kind kind;
        std::optional<manager::ipv4> ip;
        std::optional<uint32_t> id;
        std::optional<std::string> mac;
    };
    const manager::ipv4 client{{192, 168, 1, 5}};
    const scenario cases[] = {
        {"all three", event(3, {&kIpAttr, &kIdAttr, &kMacAttr}), 60, manager::event_kind::release, client, 20,
         "00:11:22:aa:bb:cc"},
        {"no id", event(2, {&kIpAttr, &kMacAttr}), 52, manager::event_kind::over_quota, client, std::nullopt,
         "00:11:22:aa:bb:cc"},
        {"mac only", event(2, {&kMacAttr}), 44, manager::event_kind::over_quota, std::nullopt, std::nullopt,
         "00:11:22:aa:bb:cc"},
        {"none", event(3, {}), 20, manager::event_kind::release, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.message.size(), c.size);
        auto ev = manager::decode_event(c.message, kFamily);
        ASSERT_TRUE(ev);
        EXPECT_EQ(ev->kind, c.kind);
        EXPECT_EQ(ev->ip, c.ip);
        EXPECT_EQ(ev->id, c.id);
        EXPECT_EQ(ev->mac, c.mac);
    }
}

TEST(DecodeEvent, IgnoresWhatIsNoEventOfTheFamily) {
    bytes other_family = event(2, {&kIpAttr});
    other_family[4] = 0x1b;
    bytes command = event(7, {&kIpAttr});
    bytes short_message = event(2, {});
    short_message.resize(19);
    EXPECT_FALSE(manager::decode_event(other_family, kFamily));
    EXPECT_FALSE(manager::decode_event(command, kFamily));
    EXPECT_FALSE(manager::decode_event(short_message, kFamily));
}

TEST(DecodeEvent, ShortPayloadsCountAsAbsent) {
    const bytes short_ip = {6, 0, 2, 0, 0xc0, 0xa8, 0, 0};
    const bytes short_id = {5, 0, 7, 0, 9, 0, 0, 0};
    auto ev = manager::decode_event(event(2, {&short_ip, &short_id, &kMacAttr}), kFamily);
    ASSERT_TRUE(ev);
    EXPECT_FALSE(ev->ip);
    EXPECT_FALSE(ev->id);
    EXPECT_EQ(ev->mac, "00:11:22:aa:bb:cc");
}

TEST(DecodeEvent, MacWithoutNulEndsWithItsPayload) {
    const bytes mac = {8, 0, 9, 0, 'a', 'b', 'c', 'd'};
    auto ev = manager::decode_event(event(2, {&mac}), kFamily);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->mac, "abcd");
}

TEST(DecodeEvent, TruncatedAttributeEndsTheWalk) {
    bytes m = event(2, {&kIpAttr, &kIdAttr});
    m[28] = 40;  // the id attribute claims more than the message holds
    auto ev = manager::decode_event(m, kFamily);
    ASSERT_TRUE(ev);
    EXPECT_TRUE(ev->ip);
    EXPECT_FALSE(ev->id);
}

TEST(EventName, Words) {
    EXPECT_EQ(manager::event_name(manager::event_kind::over_quota), "over-quota");
    EXPECT_EQ(manager::event_name(manager::event_kind::release), "release");
}

}  // namespace
