// Client names in bwctl: the HOST column and host field of show and usage,
// their files found through the [names] of bwd's configuration (-c), and
// -n for addresses only.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <initializer_list>
#include <sstream>

#include "run_program.h"
#include "tools/bwctl/cli.h"
#include "tools/store/store.h"

namespace {

using run_program::temp_file;

struct fixed_status : manager::status_file {
    std::string text;
    std::string read() override { return text; }
    void write(std::span<const std::string>) override {}
};

struct ClientNames : testing::Test {
    std::string config;
    std::ostringstream out, err;

    void SetUp() override {
        std::string ethers = temp_file("names-ethers", "02:00:00:00:00:05 laptop\n");
        std::string leases = temp_file("names-leases", "1 02:00:00:00:00:06 192.168.1.6 tv,\"big\" *\n");
        config = temp_file("names-bwd.toml", "lan = \"192.168.1.0/24\"\n[names]\nethers = \"" + ethers +
                                                 "\"\ndnsmasq = [\"" + leases + "\"]\nodhcpd = []\n");
    }

    int run(std::vector<std::string> args) {
        out.str("");
        err.str("");
        bwctl::environment env;
        env.open_status = [](const std::string&) {
            auto f = std::make_unique<fixed_status>();
            f->text = "192.168.1.5 02:00:00:00:00:05 900 100,1\n192.168.1.7 02:00:00:00:00:07 20 10,0\n"
                      "192.168.1.6 02:00:00:00:00:06 5 5,0\n";
            return f;
        };
        env.status_path = "/proc/bandwidth";
        env.bwd_config = "/nonexistent/bwd.toml";  // as bwctl's own default, absent here
        env.out = &out;
        env.err = &err;
        return bwctl::run(args, env);
    }
};

TEST_F(ClientNames, ShowHasAHostColumn) {
    ASSERT_EQ(run({"-c", config, "show"}), 0) << err.str();
    EXPECT_EQ(out.str(),
              "HOST      ADDRESS      MAC                DOWNLOAD  UPLOAD  STATE\n"
              "laptop    192.168.1.5  02:00:00:00:00:05     900 B   100 B  over-quota\n"
              "-         192.168.1.7  02:00:00:00:00:07      20 B    10 B  ok\n"
              "tv,\"big\"  192.168.1.6  02:00:00:00:00:06       5 B     5 B  ok\n");
    const std::string table = out.str();
    ASSERT_EQ(run({"show", "-c", config}), 0);  // global options after the command too
    EXPECT_EQ(out.str(), table);
    ASSERT_EQ(run({"--config=" + config, "-j", "show"}), 0);
    EXPECT_NE(out.str().find("{\"ip\":\"192.168.1.5\",\"mac\":\"02:00:00:00:00:05\",\"host\":\"laptop\","),
              std::string::npos)
        << out.str();
    EXPECT_NE(out.str().find("\"host\":\"tv,\\\"big\\\"\""), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("\"ip\":\"192.168.1.7\",\"mac\":\"02:00:00:00:00:07\",\"host\":\"\","), std::string::npos);
}

TEST_F(ClientNames, NumericLeavesNamesOut) {
    ASSERT_EQ(run({"-n", "-c", config, "show"}), 0);
    EXPECT_TRUE(out.str().starts_with("ADDRESS      MAC  ")) << out.str();
    EXPECT_EQ(out.str().find("laptop"), std::string::npos);
    // JSON keeps its fields whatever the options: host is "" when not looked up.
    ASSERT_EQ(run({"show", "--numeric", "-j", "-c", config}), 0);
    EXPECT_EQ(out.str().find("laptop"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("{\"ip\":\"192.168.1.5\",\"mac\":\"02:00:00:00:00:05\",\"host\":\"\","),
              std::string::npos)
        << out.str();
}

TEST_F(ClientNames, AConfigurationThatIsNoRegularFileIsAWarning) {
    const std::string fifo = run_program::scratch_dir() + "names-fifo.toml";
    std::remove(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(run({"-c", fifo, "show"}), 0);
    EXPECT_EQ(err.str(), "bwctl show: warning: " + fifo + ": a FIFO, not a regular file; names from the default files\n");
}

TEST_F(ClientNames, ABadConfigurationIsAWarning) {
    std::string bad = temp_file("names-bad.toml", "[names]\nethers = \"relative\"\n");
    ASSERT_EQ(run({"-c", bad, "show"}), 0);
    EXPECT_EQ(err.str(), "bwctl show: warning: " + bad +
                             ":2: ethers files are absolute paths, not \"relative\"; names from the default files\n");
    EXPECT_TRUE(out.str().starts_with("HOST  ")) << out.str();
}

// A database of March 2024 with these clients, all seen at 1709300000.
struct usage_client {
    const char* mac;
    const char* ip;
    uint64_t up, down;
};
std::string usage_db(const std::string& name, std::initializer_list<usage_client> clients) {
    std::string db = temp_file(name + ".db", "");
    std::remove(db.c_str());
    bwd::store s(db, bwd::store::mode::read_write);
    bwd::store::transaction t(s);
    int64_t p = s.add_period(1709251200, 1711929600);
    for (const auto& c : clients) s.set_usage(p, s.client(c.mac, c.ip, 1709300000), c.up, c.down, 1709300000);
    t.commit();
    return db;
}

// A configuration whose names come from this ethers text alone.
std::string names_from_ethers(const std::string& name, const std::string& ethers_text) {
    std::string ethers = temp_file(name + "-ethers", ethers_text);
    return temp_file(name + ".toml", "[names]\nethers = \"" + ethers + "\"\ndnsmasq = []\nodhcpd = []\n");
}

TEST(ClientNamesUsage, HostInTextJsonAndCsv) {
    std::string db = usage_db("names-usage", {{"02:00:00:00:00:05", "192.168.1.5", 100, 900},
                                              {"02:00:00:00:00:09", "192.168.1.9", 1, 2}});
    std::string config = names_from_ethers("names-usage", "02:00:00:00:00:05 a,b\n");
    auto text = run_program::run(BWCTL_BINARY, {"-c", config, "usage", "--db", db});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("HOST  ADDRESS      MAC  "), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("\na,b   192.168.1.5  02:00:00:00:00:05"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("\n-     192.168.1.9  02:00:00:00:00:09"), std::string::npos) << text.out;
    auto csv = run_program::run(BWCTL_BINARY, {"-c", config, "usage", "--csv", "--db", db});
    ASSERT_EQ(csv.status, 0) << csv.err;
    EXPECT_NE(csv.out.find("ip,mac,down_bytes,up_bytes,over_quota,over_quota_events,first_seen,last_seen,host,"
                           "down_quota,down_left,down_percent,up_quota,up_left,up_percent,runs_out\n"),
              std::string::npos);
    EXPECT_NE(csv.out.find("\n192.168.1.5,02:00:00:00:00:05,900,100,0,0,1709300000,1709300000,\"a,b\",,,,,,,\n"),
              std::string::npos)
        << csv.out;
    EXPECT_NE(csv.out.find("\n192.168.1.9,02:00:00:00:00:09,2,1,0,0,1709300000,1709300000,,,,,,,,\n"), std::string::npos);
    auto json = run_program::run(BWCTL_BINARY, {"-j", "-c", config, "usage", "--db", db});
    ASSERT_EQ(json.status, 0);
    EXPECT_NE(json.out.find("\"last_seen\":1709300000,\"host\":\"a,b\"}"), std::string::npos) << json.out;
    auto numeric = run_program::run(BWCTL_BINARY, {"-n", "-c", config, "usage", "--csv", "--db", db});
    ASSERT_EQ(numeric.status, 0) << numeric.err;
    EXPECT_NE(numeric.out.find("first_seen,last_seen,host,down_quota,"), std::string::npos) << numeric.out;
    EXPECT_NE(numeric.out.find("\n192.168.1.5,02:00:00:00:00:05,900,100,0,0,1709300000,1709300000,,,,,,,,\n"),
              std::string::npos)
        << numeric.out;
}

// Host names are the clients' own choice, and a database may come from
// anywhere: no CSV cell is ever a formula or breaks its record.
TEST(ClientNamesUsage, CsvCellsAreNeverFormulas) {
    std::string db =
        usage_db("names-formulas", {{"02:00:00:00:00:0c", "192.168.1.12", 3, 4}, {"=cmd", "1.2.3.4,\r\nx", 5, 6}});
    std::string config = names_from_ethers("names-formulas", "02:00:00:00:00:0c =HYPERLINK(\"x\")\n");
    auto csv = run_program::run(BWCTL_BINARY, {"-c", config, "usage", "--csv", "--db", db});
    ASSERT_EQ(csv.status, 0) << csv.err;
    EXPECT_EQ(csv.out,
              "ip,mac,down_bytes,up_bytes,over_quota,over_quota_events,first_seen,last_seen,host,"
              "down_quota,down_left,down_percent,up_quota,up_left,up_percent,runs_out\n"
              "\"1.2.3.4,\r\nx\",'=cmd,6,5,0,0,1709300000,1709300000,,,,,,,,\n"
              "192.168.1.12,02:00:00:00:00:0c,4,3,0,0,1709300000,1709300000,\"'=HYPERLINK(\"\"x\"\")\",,,,,,,\n");
}

}  // namespace
