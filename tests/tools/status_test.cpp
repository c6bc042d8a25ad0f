// Reading the status file's lines.
#include <gtest/gtest.h>

#include "tools/manager/status.h"

namespace {

using manager::status_entry;

status_entry entry(manager::ipv4 ip, manager::mac_address mac, uint64_t down, uint64_t up, int mark) {
    return status_entry{ip, mac, down, up, mark};
}

TEST(StatusLine, WellFormedLines) {
    const manager::mac_address mac{{0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc}};
    struct scenario {
        const char* line;
        status_entry expected;
    };
    const scenario cases[] = {
        {"192.168.1.23 00:11:22:aa:bb:cc 900 60,0", entry({{192, 168, 1, 23}}, mac, 900, 60, 0)},
        {"10.0.0.1 00:11:22:aa:bb:cc 0 0,1", entry({{10, 0, 0, 1}}, mac, 0, 0, 1)},
        {"255.255.255.255 00:11:22:AA:BB:CC 18446744073709551615 18446744073709551615,0",
         entry({{255, 255, 255, 255}}, mac, UINT64_MAX, UINT64_MAX, 0)},
        {"0.0.0.0 00:11:22:aa:bb:cc 1 2,-1", entry({{0, 0, 0, 0}}, mac, 1, 2, -1)},
    };
    for (const auto& c : cases) {
        auto e = manager::parse_status_line(c.line);
        ASSERT_TRUE(e) << c.line;
        EXPECT_EQ(*e, c.expected) << c.line;
    }
    EXPECT_TRUE(manager::parse_status_line("10.0.0.1 00:11:22:aa:bb:cc 0 0,1")->over_quota());
    EXPECT_FALSE(manager::parse_status_line("10.0.0.1 00:11:22:aa:bb:cc 0 0,0")->over_quota());
}

TEST(StatusLine, MalformedLines) {
    const char* cases[] = {
        "",
        "192.168.1.23",
        "192.168.1.23 00:11:22:aa:bb:cc 900 60",         // no mark
        "192.168.1.23 00:11:22:aa:bb:cc 900,60,0",       // comma for the space
        "192.168.1.23 00:11:22:aa:bb:cc 900 60 0",       // space for the comma
        "192.168.1.256 00:11:22:aa:bb:cc 900 60,0",      // octet too large
        "192.168.1 00:11:22:aa:bb:cc 900 60,0",
        "192.168.1.23 00:11:22:aa:bb 900 60,0",          // five bytes
        "192.168.1.23 00:11:22:aa:bb:cg 900 60,0",       // not hex
        "192.168.1.23 00:11:22:aa:bb:cc -900 60,0",
        "192.168.1.23 00:11:22:aa:bb:cc 18446744073709551616 60,0",  // past 64 bits
        "192.168.1.23 00:11:22:aa:bb:cc 900 60,0 ",      // trailing space
        "192.168.1.23 00:11:22:aa:bb:cc 900 60,x",
        "192.168.1.23  00:11:22:aa:bb:cc 900 60,0",      // two spaces
        "192.168.1.23 00:11:22:aa:bb:cc 9 00 60,0",
    };
    for (const char* line : cases) EXPECT_FALSE(manager::parse_status_line(line)) << '"' << line << '"';
}

TEST(StatusFile, LinesInOrder) {
    auto entries = manager::parse_status(
        "192.168.1.23 00:11:22:aa:bb:cc 900 60,0\n"
        "192.168.2.1 02:00:00:00:00:01 0 5,1\n");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(manager::format_ipv4(entries[0].ip), "192.168.1.23");
    EXPECT_EQ(entries[1].up_bytes, 5u);
    EXPECT_TRUE(entries[1].over_quota());
}

TEST(StatusFile, EmptyFileHasNoClients) { EXPECT_TRUE(manager::parse_status("").empty()); }

TEST(StatusFile, MalformedLineIsNamed) {
    try {
        manager::parse_status("192.168.1.23 00:11:22:aa:bb:cc 900 60,0\ngarbage\n");
        FAIL() << "no error";
    } catch (const manager::status_format_error& e) {
        EXPECT_EQ(e.line(), 2u);
        EXPECT_STREQ(e.what(), "status line 2 is malformed: \"garbage\"");
    }
}

TEST(StatusFile, EmptyLineInsideIsMalformed) {
    EXPECT_THROW(manager::parse_status("\n192.168.1.23 00:11:22:aa:bb:cc 900 60,0\n"),
                 manager::status_format_error);
}

}  // namespace
