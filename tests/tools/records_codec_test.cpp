// The daemon's requests byte for byte, and the decoding of record pages and
// of the module's state.
#include <gtest/gtest.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>

#include <cstring>
#include <stdexcept>

#include "tools/manager/records.h"

namespace {

using manager::message;

constexpr uint16_t kFamily = 0x1a;

TEST(RecordsRequest, WithoutAndWithACursor) {
    const message first = {
        0x14, 0x00, 0x00, 0x00, 0x1a, 0x00, 0x05, 0x00, 0, 0, 0, 0, 0, 0, 0, 0,
        0x08, 0x01, 0x00, 0x00,  // BW_NL_CMD_RECORDS, version 1
    };
    EXPECT_EQ(manager::records_request(kFamily, BW_NL_CMD_RECORDS, std::nullopt), first);
    const message next = {
        0x20, 0x00, 0x00, 0x00, 0x1a, 0x00, 0x05, 0x00, 0, 0, 0, 0, 0, 0, 0, 0,
        0x09, 0x01, 0x00, 0x00,                          // BW_NL_CMD_TAKE
        0x0c, 0x00, 0x04, 0x00, 0x05, 0x01, 0, 0, 0, 0, 0, 0,  // BW_NL_ATTR_CURSOR 261
    };
    EXPECT_EQ(manager::records_request(kFamily, BW_NL_CMD_TAKE, 261), next);
}

TEST(RestoreRequest, OneClientIsItsAddressMacAndBothCounts) {
    manager::restore_request r{{{192, 168, 1, 5}}, {{0, 0x11, 0x22, 0xaa, 0xbb, 0xcc}}, 0x0102, 0x0304};
    auto messages = manager::restore_requests(kFamily, {&r, 1});
    ASSERT_EQ(messages.size(), 1u);
    const message expected = {
        0x48, 0x00, 0x00, 0x00, 0x1a, 0x00, 0x05, 0x00, 0, 0, 0, 0, 0, 0, 0, 0,
        0x0a, 0x01, 0x00, 0x00,  // BW_NL_CMD_RESTORE
        0x34, 0x00, 0x03, 0x00,  // BW_NL_ATTR_RECORDS, 52
        0x30, 0x00, 0x01, 0x00,  // container 1, 48
        0x08, 0x00, 0x01, 0x00, 0xc0, 0xa8, 0x01, 0x05,                          // IP
        0x0a, 0x00, 0x02, 0x00, 0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc, 0x00, 0x00,  // MAC and padding
        0x0c, 0x00, 0x03, 0x00, 0x02, 0x01, 0, 0, 0, 0, 0, 0,                    // DOWN_BYTES
        0x0c, 0x00, 0x04, 0x00, 0x04, 0x03, 0, 0, 0, 0, 0, 0,                    // UP_BYTES
    };
    EXPECT_EQ(messages[0], expected);
}

TEST(RestoreRequest, ManyClientsAreSplitAcrossMessagesInOrder) {
    std::vector<manager::restore_request> clients(200);
    for (size_t i = 0; i < clients.size(); ++i) clients[i].ip = manager::ipv4::from_value(0x0a000000u + uint32_t(i));
    auto messages = manager::restore_requests(kFamily, clients, 1024);
    ASSERT_GT(messages.size(), 1u);
    size_t seen = 0;
    for (const message& m : messages) {
        EXPECT_LE(m.size(), 1024u);
        // Each container is 48 bytes; the address's last byte is its 12th.
        for (size_t at = 24; at + 48 <= m.size(); at += 48, ++seen)
            EXPECT_EQ(m[at + 11], uint8_t(seen)) << "client " << seen;
    }
    EXPECT_EQ(seen, clients.size());
    EXPECT_TRUE(manager::restore_requests(kFamily, {}).empty());
    EXPECT_THROW(manager::restore_requests(kFamily, clients, 40), std::length_error);
}

// A reply message of the family, built attribute by attribute.
struct reply_builder {
    explicit reply_builder(uint8_t cmd) {
        bytes = {0, 0, 0, 0, 0x1a, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, cmd, 1, 0, 0};
    }
    size_t open(uint16_t type) {
        size_t at = bytes.size();
        attr(type, {});
        return at;
    }
    void close(size_t at) {
        uint16_t len = uint16_t(bytes.size() - at);
        std::memcpy(bytes.data() + at, &len, 2);
    }
    void attr(uint16_t type, std::vector<uint8_t> payload) {
        uint16_t len = uint16_t(4 + payload.size());
        bytes.push_back(uint8_t(len));
        bytes.push_back(uint8_t(len >> 8));
        bytes.push_back(uint8_t(type));
        bytes.push_back(uint8_t(type >> 8));
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        while (bytes.size() % 4) bytes.push_back(0);
    }
    template <typename T>
    void value(uint16_t type, T v) {
        std::vector<uint8_t> p(sizeof v);
        std::memcpy(p.data(), &v, sizeof v);
        attr(type, p);
    }
    const std::vector<uint8_t>& done() {
        uint32_t len = uint32_t(bytes.size());
        std::memcpy(bytes.data(), &len, 4);
        return bytes;
    }
    std::vector<uint8_t> bytes;
};

TEST(RecordsPage, DecodesEveryFieldAndTheCursor) {
    reply_builder b(BW_NL_CMD_TAKE);
    size_t records = b.open(BW_NL_ATTR_RECORDS);
    size_t c = b.open(1);
    b.attr(BW_RECORD_ATTR_IP, {10, 0, 1, 9});
    b.attr(BW_RECORD_ATTR_MAC, {2, 0, 0, 0, 1, 9});
    b.value<uint64_t>(BW_RECORD_ATTR_DOWN_BYTES, 1ull << 40);
    b.value<uint64_t>(BW_RECORD_ATTR_UP_BYTES, 77);
    b.value<uint64_t>(BW_RECORD_ATTR_DOWN_LIMIT, 2048);
    b.value<uint64_t>(BW_RECORD_ATTR_UP_LIMIT, 1024);
    b.value<int64_t>(BW_RECORD_ATTR_LAST_SEEN, 1700000000);
    b.value<uint32_t>(BW_RECORD_ATTR_ID, 30);
    b.value<uint8_t>(BW_RECORD_ATTR_OVER_QUOTA, 1);
    b.value<uint8_t>(BW_RECORD_ATTR_STORE, BW_STORE_TREE);
    b.value<uint32_t>(40, 5);  // unknown: skipped
    b.close(c);
    size_t no_ip = b.open(2);  // a container without an address is dropped
    b.value<uint64_t>(BW_RECORD_ATTR_UP_BYTES, 5);
    b.close(no_ip);
    size_t short_fields = b.open(3);
    b.attr(BW_RECORD_ATTR_IP, {10, 0, 0, 3});
    b.value<uint32_t>(BW_RECORD_ATTR_UP_BYTES, 5);  // too short for its payload: absent
    b.close(short_fields);
    b.close(records);
    b.value<uint64_t>(BW_NL_ATTR_CURSOR, 300);

    auto page = manager::decode_records_page(b.done(), kFamily);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->records.size(), 2u);
    manager::record_state want{{{10, 0, 1, 9}}, {{2, 0, 0, 0, 1, 9}}, 1ull << 40, 77, 2048, 1024,
                               1700000000, 30, true, manager::record_store::tree};
    EXPECT_EQ(page->records[0], want);
    EXPECT_EQ(page->records[1].ip, (manager::ipv4{{10, 0, 0, 3}}));
    EXPECT_EQ(page->records[1].up_bytes, 0u);
    EXPECT_EQ(page->records[1].store, manager::record_store::slot);
    EXPECT_EQ(page->next, 300u);
}

TEST(AddressesPage, DecodesEachAddressAndDropsOneWithoutAddressOrMac) {
    const std::vector<uint8_t> addr = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
    reply_builder b(BW_NL_CMD_ADDRS6);
    size_t list = b.open(BW_NL_ATTR_ADDRS6);
    size_t c = b.open(1);
    b.attr(BW_ADDR6_ATTR_ADDR, addr);
    b.attr(BW_ADDR6_ATTR_MAC, {2, 0, 0, 0, 0, 5});
    b.attr(BW_ADDR6_ATTR_IP, {10, 0, 0, 5});
    b.value<uint8_t>(BW_ADDR6_ATTR_STORE, BW_STORE_SLOT);
    b.value<uint32_t>(BW_ADDR6_ATTR_IDLE, 42);
    b.value<uint32_t>(40, 5);  // unknown: skipped
    b.close(c);
    size_t no_mac = b.open(2);
    b.attr(BW_ADDR6_ATTR_ADDR, addr);
    b.close(no_mac);
    size_t short_addr = b.open(3);
    b.attr(BW_ADDR6_ATTR_ADDR, {0x20, 0x01});  // too short: no address
    b.attr(BW_ADDR6_ATTR_MAC, {2, 0, 0, 0, 0, 5});
    b.close(short_addr);
    size_t device = b.open(4);
    b.attr(BW_ADDR6_ATTR_ADDR, addr);
    b.attr(BW_ADDR6_ATTR_MAC, {2, 0, 0, 0, 0, 6});
    b.value<uint8_t>(BW_ADDR6_ATTR_STORE, BW_STORE_DEVICE);
    b.close(device);
    b.close(list);
    b.value<uint64_t>(BW_NL_ATTR_CURSOR, 64);

    auto page = manager::decode_addresses_page(b.done(), kFamily);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->addresses.size(), 2u);
    const auto& a = page->addresses[0];
    EXPECT_EQ(manager::format_ipv6(a.addr), "2001:db8::5");
    EXPECT_EQ(a.mac, (manager::mac_address{{2, 0, 0, 0, 0, 5}}));
    EXPECT_EQ(a.ip, (manager::ipv4{{10, 0, 0, 5}}));
    EXPECT_EQ(a.store, manager::record_store::slot);
    EXPECT_EQ(a.idle, 42u);
    EXPECT_EQ(page->addresses[1].store, manager::record_store::device);
    EXPECT_EQ(page->addresses[1].ip, manager::ipv4{});
    EXPECT_EQ(page->next, 64u);
    EXPECT_FALSE(manager::decode_addresses_page(b.done(), kFamily + 1));
    reply_builder records(BW_NL_CMD_RECORDS);
    EXPECT_FALSE(manager::decode_addresses_page(records.done(), kFamily)) << "another command's reply";
}

TEST(RecordsPage, OnlyRepliesOfTheFamilyToTheRecordCommandsDecode) {
    reply_builder last(BW_NL_CMD_RECORDS);
    auto page = manager::decode_records_page(last.done(), kFamily);
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->records.empty());
    EXPECT_FALSE(page->next);
    EXPECT_FALSE(manager::decode_records_page(last.done(), kFamily + 1));
    reply_builder other(BW_NL_EVT_OVER_QUOTA);
    EXPECT_FALSE(manager::decode_records_page(other.done(), kFamily));
    std::vector<uint8_t> cut(last.done().begin(), last.done().begin() + 10);
    EXPECT_FALSE(manager::decode_records_page(cut, kFamily));
}

TEST(ModuleState, DecodesWithAndWithoutASubnet) {
    reply_builder b(BW_NL_CMD_MODULE);
    size_t n = b.open(BW_NL_ATTR_MODULE);
    b.attr(BW_MODULE_ATTR_SUBNET, {192, 168, 1, 0, 255, 255, 255, 0});
    b.value<uint8_t>(BW_MODULE_ATTR_STARTED, 1);
    b.value<uint32_t>(BW_MODULE_ATTR_RULES, 12);
    b.value<uint64_t>(BW_MODULE_ATTR_INSTANCE, 0x1122334455667788ull);
    b.close(n);
    auto s = manager::decode_module_state(b.done(), kFamily);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->lan);
    EXPECT_EQ(s->lan->network, (manager::ipv4{{192, 168, 1, 0}}));
    EXPECT_EQ(s->lan->mask, (manager::ipv4{{255, 255, 255, 0}}));
    EXPECT_TRUE(s->started);
    EXPECT_EQ(s->rules, 12u);
    EXPECT_EQ(s->instance, 0x1122334455667788ull);

    reply_builder bare(BW_NL_CMD_MODULE);
    size_t m = bare.open(BW_NL_ATTR_MODULE);
    bare.value<uint64_t>(BW_MODULE_ATTR_INSTANCE, 9);
    bare.close(m);
    auto t = manager::decode_module_state(bare.done(), kFamily);
    ASSERT_TRUE(t);
    EXPECT_FALSE(t->lan);
    EXPECT_FALSE(t->started);
    EXPECT_EQ(t->instance, 9u);

    reply_builder empty(BW_NL_CMD_MODULE);
    EXPECT_FALSE(manager::decode_module_state(empty.done(), kFamily)) << "no state attribute";
}

}  // namespace
