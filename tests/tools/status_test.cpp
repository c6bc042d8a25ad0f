// Reading the status file's lines.
#include <gtest/gtest.h>

#include <cerrno>

#include "tools/manager/error.h"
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
        "192.168.1.23 00:11:22:aa:bb:cc 900 +60,0",
        // The mark is a flag.
        "192.168.1.23 00:11:22:aa:bb:cc 900 60,7",
        "192.168.1.23 00:11:22:aa:bb:cc 900 60,2",
        "192.168.1.23 00:11:22:aa:bb:cc 900 60,-1",
        "192.168.1.23 00:11:22:aa:bb:cc 900 60,01",
        "192.168.1.23 00:11:22:aa:bb:cc 900 60,10",
        "192.168.1.23 00:11:22:aa:bb:cc 900 60,",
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
        manager::parse_status("192.168.1.23 00:11:22:aa:bb:cc 900 60,0\ngarbage\x1b[2J\n", "/proc/bandwidth");
        FAIL() << "no error";
    } catch (const manager::status_format_error& e) {
        EXPECT_EQ(e.line(), 2u);
        EXPECT_STREQ(e.what(), "/proc/bandwidth:2: malformed status line \"garbage\\x1b[2J\": expected "
                               "\"ADDRESS MAC DOWN UP,MARK\" with a MARK of 0 or 1");
    }
}

TEST(StatusFile, EmptyLineInsideIsMalformed) {
    EXPECT_THROW(manager::parse_status("\n192.168.1.23 00:11:22:aa:bb:cc 900 60,0\n"),
                 manager::status_format_error);
}

TEST(StatusFile, LastLineWithoutLineFeedCounts) {
    auto entries = manager::parse_status("192.168.1.23 00:11:22:aa:bb:cc 900 60,0\n10.0.0.1 00:11:22:aa:bb:cc 0 0,1");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_TRUE(entries[1].over_quota());
}

// A status file that hands out its report in the pieces given, and counts
// how many were taken.
struct pieces_file : manager::status_file {
    std::vector<std::string> pieces;
    size_t taken = 0;
    std::string read() override { return ""; }
    void read_pieces(const std::function<void(std::string_view)>& piece) override {
        for (const auto& p : pieces) {
            ++taken;
            piece(p);
        }
    }
    void write(std::span<const std::string>) override {}
};

TEST(ReadStatus, LinesAcrossPieces) {
    pieces_file f;
    f.pieces = {"192.168.1.23 00:11:22", ":aa:bb:cc 900 60,0\n10.0.0.1 00:11:22:aa:bb:cc 0 0", ",1\n", ""};
    auto entries = manager::read_status(f, "status");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].down_bytes, 900u);
    EXPECT_EQ(entries[1].mark, 1);
}

TEST(ReadStatus, StopsAtTheFirstBadLine) {
    pieces_file f;
    f.pieces = {"192.168.1.23 00:11:22:aa:bb:cc 900 60,5\n", "10.0.0.1 00:11:22:aa:bb:cc 0 0,0\n"};
    EXPECT_THROW(manager::read_status(f, "status"), manager::status_format_error);
    EXPECT_EQ(f.taken, 1u);
}

TEST(ReadStatus, LongLinesAndEndlessInputStop) {
    pieces_file line;
    line.pieces.assign(3, std::string(100, '1'));
    try {
        manager::read_status(line, "/dev/zero");
        FAIL() << "no error";
    } catch (const manager::error& e) {
        EXPECT_EQ(e.code(), EFBIG);
        EXPECT_STREQ(e.what(), "/dev/zero:1: line longer than 128 bytes");
    }
    EXPECT_EQ(line.taken, 2u);

    // Well-formed lines past what any subnet holds.
    pieces_file endless;
    std::string page;
    while (page.size() < 64 * 1024) page += "10.0.0.1 00:11:22:aa:bb:cc 0 0,0\n";
    endless.pieces.assign(2000, page);  // 130 MB if it were all read
    try {
        manager::read_status(endless, "big");
        FAIL() << "no error";
    } catch (const manager::error& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("big: more than 64 MiB (at line ")) << e.what();
    }
    EXPECT_LT(endless.taken, 1100u);
}

}  // namespace
