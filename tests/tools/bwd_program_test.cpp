// bwd and bwctl usage run as an administrator runs them, and the daemon's
// example scenario in bwsim.
#include <gtest/gtest.h>

#include <ctime>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "json_check.h"
#include "run_program.h"
#include "tools/period/period.h"
#include "tools/store/store.h"

namespace {

using run_program::run;
using run_program::temp_file;
using run_program::expect_in_order;

TEST(Bwd, VersionHelpAndMistakes) {
    auto v = run(BWD_BINARY, {"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_TRUE(v.out.starts_with("bwd ")) << v.out;
    auto h = run(BWD_BINARY, {"--help"});
    EXPECT_EQ(h.status, 0);
    EXPECT_TRUE(h.out.starts_with("Usage: bwd [-c FILE] [--check-config] [--debug]\n"));
    auto bad = run(BWD_BINARY, {"--frobnicate"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, "bwd: unknown argument \"--frobnicate\"\nTry 'bwd --help'.\n");
    auto missing = run(BWD_BINARY, {"-c"});
    EXPECT_EQ(missing.status, 2);
}

TEST(Bwd, CheckConfigNamesFileAndLine) {
    auto ok = run(BWD_BINARY, {"--check-config", "-c", EXAMPLES_DIR "/bwd.toml"});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, EXAMPLES_DIR "/bwd.toml: ok: lan 192.168.1.0 mask 255.255.255.0, 3 rules, period monthly "
                                   "on day 1, interval 60 s, state in /var/lib/bandwidth\n");
    auto guests = run(BWD_BINARY, {"--check-config", "-c", EXAMPLES_DIR "/guest-network.toml"});
    EXPECT_EQ(guests.status, 0) << guests.err;
    EXPECT_EQ(guests.out, EXAMPLES_DIR "/guest-network.toml: ok: lan 192.168.1.0 mask 255.255.255.0 (networks home "
                                       "192.168.1.0/24, guest 192.168.2.0/24), 2 rules, period daily, interval 60 s, "
                                       "state in /var/lib/bandwidth\n");
    std::string one = temp_file("one-rule.toml", "lan = \"10.0.0.0/8\"\n[[rule]]\nip = \"10.0.0.5\"\nup = \"none\"\ndown = \"none\"\n");
    auto single = run(BWD_BINARY, {"--check-config", "-c", one});
    EXPECT_EQ(single.status, 0) << single.err;
    EXPECT_NE(single.out.find(": ok: lan 10.0.0.0 mask 255.0.0.0, 1 rule, period "), std::string::npos) << single.out;
    std::string path = temp_file("bad.toml", "lan = \"192.168.1.0/24\"\n\n[period]\nkind = \"weekly\"\nday = 3\n");
    auto bad = run(BWD_BINARY, {"--check-config", "-c", path});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "bwd: " + path + ":5: day must be a string\n");
    EXPECT_EQ(bad.out, "");
    auto none = run(BWD_BINARY, {"--check-config", "-c", "/nonexistent/bwd.toml"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "bwd: /nonexistent/bwd.toml: cannot open: No such file or directory\n");
}

// The file the package installs as /etc/bandwidth/bwd.toml holds no rule,
// so that a daemon started on it holds no client.
TEST(Bwd, TheInstalledConfigurationHoldsNobody) {
    auto ok = run(BWD_BINARY, {"--check-config", "-c", INSTALLED_CONFIG});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.err, "");
    EXPECT_EQ(ok.out, INSTALLED_CONFIG ": ok: lan 192.168.1.0 mask 255.255.255.0, 0 rules, period monthly on day 1, "
                                       "interval 60 s, state in /var/lib/bandwidth\n");
}

TEST(Bwd, WithoutTheModuleItSaysSo) {
    std::string state = run_program::scratch_dir() + "state";
    std::string path = temp_file("bwd.toml", "lan = \"192.168.1.0/24\"\nstate_dir = \"" + state + "\"\n");
    auto r = run(BWD_BINARY, {"-c", path});
    if (r.err.find("module not loaded") == std::string::npos) GTEST_SKIP() << "the module is loaded here";
    EXPECT_EQ(r.status, 1);
    expect_in_order(r.err, {path + " has no [[rule]]: clients are counted and none has a quota; edit lan and add "
                                   "rules there (see bwd.toml(5)), then run: systemctl reload bwd\n",
                            "error: cannot start: module not loaded (no generic netlink family \"bandwidth\") "
                            "(load it first: modprobe bandwidth)\n"});
}

TEST(Bwd, TheExampleScenarioOnTheUserSpaceKernel) {
    setenv("TZ", "UTC", 1);
    auto r = run(BWSIM_BINARY, {EXAMPLES_DIR "/daemon.bwsim"});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_EQ(r.err, "");
    expect_in_order(r.out, {
        "> daemon start daemon.toml\n",
        "bwd: the module (instance ",
        "over-quota 192.168.1.20 id 10 mac 02:00:00:00:00:14\n",
        "bwd: over-quota 192.168.1.20 02:00:00:00:00:14 id 10\n",
        "> usage\nperiod 2024-03-31 (open)\n",
        "192.168.1.21  02:00:00:00:00:15       0 B  2.4 KiB           -          -   2.0 KiB      0 B  122.1%  -     "
        "       1  over-quota  2024-03-31\n",
        "> daemon kill\n",
        ") kept counting: usage goes on from its counters\n",
        "\"ip\":\"192.168.1.21\",\"mac\":\"02:00:00:00:00:15\",\"down_bytes\":0,\"up_bytes\":3000,",
        "bwd: configuration reloaded: rules changed\n",
        "bwd: period 2024-03-31 closed with 2 records taken; the new period is 2024-04-01\n",
        "bwd: release 192.168.1.20 02:00:00:00:00:14 (period rollover)\n",
        "release 192.168.1.20 id 10 mac 02:00:00:00:00:14\n",
        "> usage --period previous\nperiod 2024-03-31 (closed)\n",
        "bwd: stopping: usage committed; the module goes on counting\n",
    });
    auto j = run(BWSIM_BINARY, {"-j", EXAMPLES_DIR "/daemon.bwsim"});
    ASSERT_EQ(j.status, 0) << j.err;
    EXPECT_TRUE(json_check::valid_json_lines(j.out)) << j.out;
    EXPECT_NE(j.out.find("{\"bwd\":\"over-quota 192.168.1.20 02:00:00:00:00:14 id 10\",\"priority\":5}\n"),
              std::string::npos);
}

struct BwctlUsage : testing::Test {
    void SetUp() override {
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
        db = temp_file("usage-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + ".db",
                       "");
        std::remove(db.c_str());
        bwd::store s(db, bwd::store::mode::read_write);
        bwd::store::transaction t(s);
        int64_t feb = s.add_period(bwd::local_midnight(2024, 2, 1), bwd::local_midnight(2024, 3, 1));
        s.close_period(feb);
        int64_t mar = s.add_period(bwd::local_midnight(2024, 3, 1), bwd::local_midnight(2024, 4, 1));
        int64_t a = s.client("02:00:00:00:00:05", "192.168.1.5", bwd::local_midnight(2024, 2, 3));
        int64_t b = s.client("02:00:00:00:00:06", "192.168.1.6", bwd::local_midnight(2024, 3, 2));
        s.set_usage(feb, a, 1536, 3ULL << 30, bwd::local_midnight(2024, 2, 20));
        s.set_usage(mar, a, 100, 900, bwd::local_midnight(2024, 3, 3));
        s.set_usage(mar, b, 5ULL << 20, 7ULL << 40, bwd::local_midnight(2024, 3, 4));
        s.count_over_quota(mar, b, bwd::local_midnight(2024, 3, 4));
        s.set_marked(mar, b, true, bwd::local_midnight(2024, 3, 4));
        t.commit();
    }
    std::string db;
};

// Without --db the database is usage.db in the state_dir of the
// configuration -c names (as bwd keeps it there).
TEST_F(BwctlUsage, TheDatabaseOfTheConfigurationsStateDirectory) {
    const std::string dir = run_program::scratch_dir() + "state-of-config";
    ASSERT_EQ(std::system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "' && cp '" + db + "' '" + dir + "/usage.db'").c_str()), 0);
    const std::string config = temp_file("state-of-config.toml", "lan = \"192.168.1.0/24\"\nstate_dir = \"" + dir + "\"\n");
    for (std::vector<std::string> args : {std::vector<std::string>{"-c", config, "usage", "--csv"},
                                          {"-n", "-c" + config, "usage", "--csv"}, {"usage", "--csv", "--config=" + config}}) {
        auto r = run(BWCTL_BINARY, args);
        EXPECT_EQ(r.status, 0) << args[1] << ": " << r.err;
        EXPECT_NE(r.out.find("\n192.168.1.6,02:00:00:00:00:06,7696581394432,"), std::string::npos) << r.out;
    }
    const std::string elsewhere = temp_file("state-elsewhere.toml", "lan = \"192.168.1.0/24\"\nstate_dir = \"" + dir + "-none\"\n");
    auto none = run(BWCTL_BINARY, {"-c", elsewhere, "usage"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "bwctl usage: cannot read " + dir + "-none/usage.db: No such file or directory (has bwd run yet?)\n");
    const std::string relative = temp_file("state-relative.toml", "lan = \"192.168.1.0/24\"\nstate_dir = \"var\"\n");
    auto bad = run(BWCTL_BINARY, {"-n", "-c", relative, "usage", "--db", db});
    EXPECT_EQ(bad.status, 0) << bad.err;
    EXPECT_EQ(bad.err, "") << "--db wins, the file's state_dir is not read";
    auto warned = run(BWCTL_BINARY, {"-n", "-c", relative, "usage"});
    EXPECT_TRUE(warned.err.starts_with("bwctl usage: warning: " + relative + ":2: state_dir must be an absolute path; "
                                       "the database in /var/lib/bandwidth\n")) << warned.err;
}

TEST_F(BwctlUsage, TextTableOfThePeriod) {
    auto r = run(BWCTL_BINARY, {"-n", "usage", "--db", db});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "period 2024-03-01 to 2024-03-31 (open)\n"
              "ADDRESS      MAC                DOWNLOAD   UPLOAD  OVER  STATE       LAST SEEN\n"
              "192.168.1.5  02:00:00:00:00:05     900 B    100 B     0  ok          2024-03-03\n"
              "192.168.1.6  02:00:00:00:00:06   7.0 TiB  5.0 MiB     1  over-quota  2024-03-04\n");
    for (std::vector<std::string> args : {std::vector<std::string>{"-n", "usage", "--period", "previous", "--db", db},
                                          {"-n", "usage", "--period=2024-02-29", "--db=" + db}}) {
        auto p = run(BWCTL_BINARY, args);
        ASSERT_EQ(p.status, 0) << p.err;
        expect_in_order(p.out, {"period 2024-02-01 to 2024-02-29 (closed)\n",
                                "192.168.1.5  02:00:00:00:00:05   3.0 GiB  1.5 KiB     0  ok     2024-02-20\n"});
        EXPECT_EQ(p.out.find("192.168.1.6"), std::string::npos);
    }
}

TEST_F(BwctlUsage, JsonAndCsvWithExactCounts) {
    for (std::vector<std::string> args : {std::vector<std::string>{"usage", "-j", "--db", db},
                                          {"-j", "usage", "--db", db}}) {
        auto r = run(BWCTL_BINARY, args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(json_check::valid_json_lines(r.out, true)) << r.out;
        expect_in_order(r.out, {"{\"period\":{\"start\":\"2024-03-01\",", "\"closed\":false},\"clients\":[",
                                "{\"ip\":\"192.168.1.6\",\"mac\":\"02:00:00:00:00:06\",\"down_bytes\":7696581394432,"
                                "\"up_bytes\":5242880,\"over_quota\":true,\"over_quota_events\":1,"});
    }
    auto csv = run(BWCTL_BINARY, {"-n", "usage", "--csv", "--period", "previous", "--db", db});
    ASSERT_EQ(csv.status, 0) << csv.err;
    EXPECT_EQ(csv.out, "ip,mac,down_bytes,up_bytes,over_quota,over_quota_events,first_seen,last_seen,host,"
                       "down_quota,down_left,down_percent,up_quota,up_left,up_percent,runs_out\n"
                       "192.168.1.5,02:00:00:00:00:05,3221225472,1536,0,0," +
                           std::to_string(bwd::local_midnight(2024, 2, 20)) + "," +
                           std::to_string(bwd::local_midnight(2024, 2, 20)) + ",,,,,,,,\n");
}

TEST_F(BwctlUsage, Mistakes) {
    struct bad {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const bad cases[] = {
        {{"usage", "--period", "last-week", "--db", db}, 2,
         "bwctl usage: invalid period \"last-week\": expected current, previous or YYYY-MM-DD\nTry 'bwctl usage --help'.\n"},
        {{"usage", "-j", "--csv", "--db", db}, 2, "bwctl usage: -j and --csv exclude each other\nTry 'bwctl usage --help'.\n"},
        {{"usage", "--period", "2023-05-01", "--db", db}, 1, "bwctl usage: " + db + ": no period holds 2023-05-01\n"},
        {{"usage", "--db", "/nonexistent/usage.db"}, 1,
         "bwctl usage: cannot read /nonexistent/usage.db: No such file or directory (has bwd run yet?)\n"},
    };
    for (const auto& c : cases) {
        auto r = run(BWCTL_BINARY, c.args);
        EXPECT_EQ(r.status, c.status) << c.args[1];
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

// The quotas last known beside the usage: what is left, the larger share
// used and when, at the pace since the period began, the first one runs out.
TEST(BwctlUsageQuotas, LeftShareAndRunOut) {
    const std::string db = temp_file("usage-quotas.db", "");
    std::remove(db.c_str());
    const int64_t now = std::time(nullptr), day = 86400, GiB = int64_t(1) << 30;
    {
        bwd::store s(db, bwd::store::mode::read_write);
        bwd::store::transaction t(s);
        int64_t p = s.add_period(now - 10 * day, now + 20 * day);
        // 40 of 50 GiB in ten days: the last 10 GiB last two and a half.
        int64_t a = s.client("02:00:00:00:00:05", "192.168.1.5", now - day);
        s.set_usage(p, a, 1 << 20, 40 * GiB, now - day);
        s.set_quotas(p, a, 4 << 20, 50 * GiB, now - day);
        int64_t b = s.client("02:00:00:00:00:06", "192.168.1.6", now - day);
        s.set_usage(p, b, 0, 7, now - day);
        t.commit();
    }
    auto text = run(BWCTL_BINARY, {"-n", "usage", "--db", db});
    ASSERT_EQ(text.status, 0) << text.err;
    expect_in_order(text.out, {"UPLOAD  DOWN QUOTA  DOWN LEFT  UP QUOTA  UP LEFT   USED  RUNS OUT",
                               "40.0 GiB  1.0 MiB    50.0 GiB   10.0 GiB   4.0 MiB  3.0 MiB  80.0%  20",
                               "192.168.1.6", "       -          -         -        -      -  -      "});
    auto json = run(BWCTL_BINARY, {"-n", "usage", "-j", "--db", db});
    ASSERT_EQ(json.status, 0) << json.err;
    const std::string fields = "\"down_quota\":53687091200,\"down_left\":10737418240,\"down_percent\":80.0,"
                               "\"up_quota\":4194304,\"up_left\":3145728,\"up_percent\":25.0,\"runs_out\":";
    size_t at = json.out.find(fields);
    ASSERT_NE(at, std::string::npos) << json.out;
    const int64_t runs_out = std::stoll(json.out.substr(at + fields.size()));
    EXPECT_NEAR(double(runs_out), double(now + 5 * day / 2), 5.0);
    EXPECT_EQ(json.out.find("\"up_quota\"", at + fields.size()), std::string::npos) << "192.168.1.6 has none";
    auto csv = run(BWCTL_BINARY, {"-n", "usage", "--csv", "--db", db});
    ASSERT_EQ(csv.status, 0) << csv.err;
    expect_in_order(csv.out, {",53687091200,10737418240,80.0,4194304,3145728,25.0," + std::to_string(runs_out).substr(0, 6),
                              "\n192.168.1.6,", ",,,,,,,\n"});
}

// A dual-stack period: the IPv6 parts beside the totals in the text (only
// in a period that holds IPv6, so an IPv4-only router's table stays as it
// was), last in JSON and CSV, and a device seen over IPv6 only, which has
// no address.
TEST(BwctlUsageIpv6, PartsBesideTheTotalsAndDevicesWithoutAddress) {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    const std::string db = temp_file("usage-ipv6.db", "");
    std::remove(db.c_str());
    const int64_t seen = bwd::local_midnight(2024, 3, 3);
    {
        bwd::store s(db, bwd::store::mode::read_write);
        bwd::store::transaction t(s);
        int64_t p = s.add_period(bwd::local_midnight(2024, 3, 1), bwd::local_midnight(2024, 4, 1));
        s.set_usage(p, s.client("02:00:00:00:00:0b", "", seen), 300, 4096, seen, 300, 4096);
        s.set_usage(p, s.client("02:00:00:00:00:05", "192.168.1.5", seen), 1100, 3 << 20, seen, 1000, 2 << 20);
        t.commit();
    }
    auto text = run(BWCTL_BINARY, {"-n", "usage", "--db", db});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out,
              "period 2024-03-01 to 2024-03-31 (open)\n"
              "ADDRESS      MAC                DOWNLOAD   UPLOAD    DOWN6     UP6  OVER  STATE  LAST SEEN\n"
              "192.168.1.5  02:00:00:00:00:05   3.0 MiB  1.1 KiB  2.0 MiB  1000 B     0  ok     2024-03-03\n"
              "-            02:00:00:00:00:0b   4.0 KiB    300 B  4.0 KiB   300 B     0  ok     2024-03-03\n");
    auto json = run(BWCTL_BINARY, {"-n", "usage", "-j", "--db", db});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_TRUE(json_check::valid_json_lines(json.out, true)) << json.out;
    expect_in_order(json.out, {"{\"ip\":\"192.168.1.5\",", "\"host\":\"\",\"down6_bytes\":2097152,\"up6_bytes\":1000}",
                               "{\"ip\":\"\",\"mac\":\"02:00:00:00:00:0b\",", "\"down6_bytes\":4096,\"up6_bytes\":300}"});
    auto csv = run(BWCTL_BINARY, {"-n", "usage", "--csv", "--db", db});
    ASSERT_EQ(csv.status, 0) << csv.err;
    const std::string t = std::to_string(seen);
    EXPECT_EQ(csv.out, "ip,mac,down_bytes,up_bytes,over_quota,over_quota_events,first_seen,last_seen,host,"
                       "down_quota,down_left,down_percent,up_quota,up_left,up_percent,runs_out,down6_bytes,up6_bytes\n"
                       "192.168.1.5,02:00:00:00:00:05,3145728,1100,0,0," + t + "," + t + ",,,,,,,,,2097152,1000\n"
                       ",02:00:00:00:00:0b,4096,300,0,0," + t + "," + t + ",,,,,,,,,4096,300\n");
}

// A database from anywhere: bwctl usage names what it cannot read, refuses
// a newer schema, reads a WAL database on a read-only medium and shows its
// fields bounded.
TEST(BwctlUsageForeign, WhatIsNoDatabaseOfThisVersion) {
    const std::string dir = run_program::scratch_dir() + "foreign/";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string fifo = dir + "fifo.db", newer = dir + "newer.db";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    {
        bwd::store s(newer, bwd::store::mode::read_write);
        bwd::store::transaction t(s);
        s.set_meta("schema", "99");
        t.commit();
    }
    struct bad {
        std::string db, err;
    };
    const bad cases[] = {
        {fifo, "bwctl usage: " + fifo + ": a FIFO, not a regular file\n"},
        {dir, "bwctl usage: " + dir + ": a directory, not a regular file\n"},
        {newer, "bwctl usage: " + newer + ": schema version 99 is newer than this program's " +
                    std::to_string(bwd::kSchemaVersion) + "; it needs a newer version of bandwidth\n"},
    };
    for (const auto& c : cases) {
        auto r = run(BWCTL_BINARY, {"usage", "--db", c.db});
        EXPECT_EQ(r.status, 1) << c.db;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    // The daemon does not write into it either.
    EXPECT_THROW(bwd::store(newer, bwd::store::mode::read_write), bwd::store_error);
}

TEST(BwctlUsageForeign, FieldsAreShownBounded) {
    const std::string db = temp_file("extreme.db", "");
    std::remove(db.c_str());
    {
        bwd::store s(db, bwd::store::mode::read_write);
        bwd::store::transaction t(s);
        int64_t p = s.add_period(INT64_MIN, INT64_MAX - 1);
        s.set_usage(p, s.client("02:00:00:00:00:05\x1b[2J", "1.2.3.4,\r\nx", INT64_MIN), 1, 2, INT64_MAX - 1);
        t.commit();
    }
    auto r = run(BWCTL_BINARY, {"-n", "usage", "--db", db});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "period @-9223372036854775808 to @9223372036854775806 (open)\n"
              "ADDRESS          MAC                         DOWNLOAD  UPLOAD  OVER  STATE  LAST SEEN\n"
              "\"1.2.3.4,\\r\\nx\"  \"02:00:00:00:00:05\\x1b[2J\"       2 B     1 B     0  ok     @9223372036854775806\n");
}

// A WAL database on a medium mounted read-only, with no -shm file beside it
// (the daemon closed it cleanly): a read-only bind mount in a mount
// namespace of the test's own.
TEST(BwctlUsageForeign, ReadOnlyMedium) {
    if (::geteuid() != 0 || run("/usr/bin/unshare", {"-m", "true"}).status != 0)
        GTEST_SKIP() << "needs root and unshare for a read-only mount";
    const std::string dir = run_program::scratch_dir() + "read-only/";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    {
        bwd::store s(dir + "usage.db", bwd::store::mode::read_write);
        bwd::store::transaction t(s);
        int64_t p = s.add_period(1709251200, 1711929600);
        s.set_usage(p, s.client("02:00:00:00:00:05", "192.168.1.5", 1709300000), 100, 900, 1709300000);
        t.commit();
    }
    ASSERT_FALSE(std::filesystem::exists(dir + "usage.db-shm"));
    auto r = run("/usr/bin/unshare", {"-m", "sh", "-c",
                                      "mount --bind -o ro \"$1\" \"$1\" && exec \"$2\" -n usage --csv --db \"$1/usage.db\"",
                                      "sh", dir, BWCTL_BINARY});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ip,mac,down_bytes,up_bytes,over_quota,over_quota_events,first_seen,last_seen,host,"
                     "down_quota,down_left,down_percent,up_quota,up_left,up_percent,runs_out\n"
                     "192.168.1.5,02:00:00:00:00:05,900,100,0,0,1709300000,1709300000,,,,,,,,\n");
}

}  // namespace
