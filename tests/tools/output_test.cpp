// bwctl's JSON emitter and printers.
#include <gtest/gtest.h>

#include <sstream>

#include "json_check.h"
#include "tools/text/json_writer.h"
#include "tools/text/printers.h"

namespace {

TEST(JsonWriter, CompactAndPretty) {
    auto build = [](bool pretty) {
        bwctl::json_writer j(pretty);
        j.begin_object().field("a", uint64_t{1}).field("b", "x").key("c").begin_array().number(int64_t{-2}).boolean(true);
        j.begin_array().end_array().begin_object().end_object().end_array().end_object();
        return j.text();
    };
    EXPECT_EQ(build(false), R"({"a":1,"b":"x","c":[-2,true,[],{}]})");
    EXPECT_EQ(build(true), "{\n  \"a\": 1,\n  \"b\": \"x\",\n  \"c\": [\n    -2,\n    true,\n    [],\n    {}\n  ]\n}");
    EXPECT_TRUE(json_check::valid_json_lines(build(true), true));
}

TEST(CsvCell, NeutralisesFormulasAndQuotes) {
    struct scenario {
        std::string in, out;
    };
    const scenario cases[] = {
        {"laptop", "laptop"},
        {"", ""},
        {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
        {"=1+1", "'=1+1"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"+cmd", "'+cmd"},
        {"-2", "'-2"},
        {"\tx", "'\tx"},
        {"\rx", "\"'\rx\""},
        {"a=1", "a=1"},
        {"a,b", "\"a,b\""},
        {"1.2.3.4,\r\nx", "\"1.2.3.4,\r\nx\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
    };
    for (const auto& c : cases) EXPECT_EQ(bwctl::csv_cell(c.in), c.out) << c.in;
}

TEST(JsonQuote, EscapesWhatJsonNeeds) {
    struct scenario {
        std::string in, out;
    };
    const scenario cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"line\nfeed\ttab\r", "\"line\\nfeed\\ttab\\r\""},
        {std::string("nul\0x", 5), "\"nul\\u0000x\""},
        {"\x7f\xff", "\"\\u007f\\u00ff\""},
    };
    for (const auto& c : cases) EXPECT_EQ(bwctl::json_quote(c.in), c.out);
    std::string all;
    for (int c = 0; c < 256; ++c) all += char(c);
    EXPECT_TRUE(json_check::valid_json_lines(bwctl::json_quote(all) + "\n"));
}

TEST(FormatBytes, HumanUnits) {
    struct scenario {
        uint64_t n;
        const char* text;
    };
    const scenario cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},
        {1572864, "1.5 MiB"},
        {1048575, "1.0 MiB"},  // 1023.999 KiB would print as 1024.0 KiB
        {uint64_t{5} << 30, "5.0 GiB"},
        {UINT64_MAX, "16.0 EiB"},
    };
    for (const auto& c : cases) EXPECT_EQ(bwctl::format_bytes(c.n), c.text) << c.n;
}

TEST(PrintEvent, LeavesOutWhatTheEventLacks) {
    struct scenario {
        manager::event ev;
        const char* text;
        const char* json;
    };
    const manager::ipv4 ip{{10, 1, 0, 5}};
    const scenario cases[] = {
        {{manager::event_kind::over_quota, ip, 10, "02:00:00:00:00:05"},
         "over-quota 10.1.0.5 id 10 mac 02:00:00:00:00:05\n",
         "{\"event\":\"over-quota\",\"ip\":\"10.1.0.5\",\"id\":10,\"mac\":\"02:00:00:00:00:05\"}\n"},
        {{manager::event_kind::release, ip, std::nullopt, "02:00:00:00:00:05"},
         "release 10.1.0.5 mac 02:00:00:00:00:05\n",
         "{\"event\":\"release\",\"ip\":\"10.1.0.5\",\"mac\":\"02:00:00:00:00:05\"}\n"},
        {{manager::event_kind::release, std::nullopt, 4294967295u, std::nullopt}, "release id 4294967295\n",
         "{\"event\":\"release\",\"id\":4294967295}\n"},
        {{manager::event_kind::over_quota, std::nullopt, std::nullopt, std::nullopt}, "over-quota\n",
         "{\"event\":\"over-quota\"}\n"},
    };
    for (const auto& c : cases) {
        std::ostringstream text, json;
        bwctl::print_event(text, {}, c.ev);
        bwctl::print_event(json, {.json = true}, c.ev);
        EXPECT_EQ(text.str(), c.text);
        EXPECT_EQ(json.str(), c.json);
    }
}

TEST(PrintStatus, EmptyTable) {
    std::ostringstream text, json;
    bwctl::print_status(text, {}, {});
    bwctl::print_status(json, {.json = true}, {});
    EXPECT_EQ(text.str(), "ADDRESS  MAC  DOWNLOAD  UPLOAD  STATE\n");
    EXPECT_EQ(json.str(), "[]\n");
}

}  // namespace
