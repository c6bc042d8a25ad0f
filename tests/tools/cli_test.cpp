// bwctl's command line run in-process on a scripted kernel: dispatch,
// help, exit statuses and messages, and what each command sends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "fake_kernel.h"
#include "json_check.h"
#include "run_program.h"
#include "uapi/bandwidth.h"
#include "tools/bwctl/cli.h"
#include "tools/manager/error.h"
#include "tools/version.h"

namespace {

struct fake_status : manager::status_file {
    std::string* text;
    std::vector<std::string>* writes;
    std::string read() override { return *text; }
    void write(std::span<const std::string> w) override { writes->insert(writes->end(), w.begin(), w.end()); }
};

struct Cli : testing::Test {
    std::shared_ptr<fake::kernel> kernel = std::make_shared<fake::kernel>();
    std::string status_text;
    std::vector<std::string> writes;
    std::string opened_path;
    std::istringstream in;
    std::ostringstream out, err;

    int run(std::vector<std::string> args) {
        out.str("");
        err.str("");
        bwctl::environment env;
        env.open_netlink = [this] { return fake::transport(kernel); };
        env.open_status = [this](const std::string& path) {
            opened_path = path;
            auto f = std::make_unique<fake_status>();
            f->text = &status_text;
            f->writes = &writes;
            return f;
        };
        env.status_path = "/proc/bandwidth";
        env.in = &in;
        env.out = &out;
        env.err = &err;
        return bwctl::run(args, env);
    }

    // The commands sent to the family, by command byte.
    // The commands sent to the family, less the module-state queries that
    // only feed bwctl's advice.
    std::vector<int> commands() const {
        std::vector<int> c;
        for (const auto& m : kernel->sent)
            if (m[4] == fake::kFamilyId && m[16] != BW_NL_CMD_MODULE && m[16] != BW_NL_CMD_NET_LIST)
                c.push_back(m[16]);
        return c;
    }
};

TEST_F(Cli, UsageErrorsExitTwoWithTheMessage) {
    struct scenario {
        std::vector<std::string> args;
        const char* message;
    };
    const scenario cases[] = {
        {{"gateway", "192.168.1.1/24"},
         "bwctl gateway: 192.168.1.1/24 has host bits set; did you mean 192.168.1.0/24?\nTry 'bwctl gateway --help'.\n"},
        {{"gateway"}, "bwctl gateway: expected one CIDR, such as 192.168.1.0/24\nTry 'bwctl gateway --help'.\n"},
        {{"gateway", "10.0.0.0/33"},
         "bwctl gateway: invalid prefix length \"33\" in \"10.0.0.0/33\": expected 0 to 32\nTry 'bwctl gateway --help'.\n"},
        {{"rule", "add", "mac", "zz:00:00:00:00:00"},
         "bwctl rule add: invalid MAC address \"zz:00:00:00:00:00\": expected six hex bytes such as 02:00:00:00:00:05\n"
         "Try 'bwctl rule add --help'.\n"},
        {{"rule", "add", "ip", "10.0.0.1", "up", "5X"},
         "bwctl rule add: invalid quota \"5X\": unknown unit \"X\"; units are B, K/KiB, M/MiB, G/GiB, T/TiB (powers of "
         "1024) and KB, MB, GB, TB (powers of 1000), in any case\nTry 'bwctl rule add --help'.\n"},
        {{"rule", "add", "--subnet", "10.0.0.1/8", "ip", "10.0.0.1"},
         "bwctl rule add: 10.0.0.1/8 has host bits set; did you mean 10.0.0.0/8?\nTry 'bwctl rule add --help'.\n"},
        {{"rule", "add", "ip", "10.0.0.1", "--subnet"},
         "bwctl rule add: --subnet needs a CIDR, such as 192.168.1.0/24\nTry 'bwctl rule add --help'.\n"},
        {{"show", "--proc"}, "bwctl show: --proc needs a path\nTry 'bwctl show --help'.\n"},
        {{"show", "--", "-j"}, "bwctl show: expected addresses or MACs, not \"-j\"\nTry 'bwctl show --help'.\n"},
        {{"st\x1b]0;owned\x07"}, "bwctl: unknown command \"st\\x1b]0;owned\\x07\"\nTry 'bwctl --help'.\n"},
        {{"rule"}, "bwctl rule: missing command\nTry 'bwctl rule --help'.\n"},
        {{"rule", "drop"}, "bwctl rule: unknown command \"drop\"\nTry 'bwctl rule --help'.\n"},
        {{"frobnicate"}, "bwctl: unknown command \"frobnicate\"\nTry 'bwctl --help'.\n"},
        {{"s"}, "bwctl: ambiguous command \"s\": start, stop, show\nTry 'bwctl --help'.\n"},
        {{"--bogus", "show"}, "bwctl: unknown option \"--bogus\"\nTry 'bwctl --help'.\n"},
        {{"show", "--bogus"}, "bwctl show: expected addresses or MACs, not \"--bogus\"\nTry 'bwctl show --help'.\n"},
        {{}, "bwctl: missing command\nTry 'bwctl --help'.\n"},
        {{"start", "now"}, "bwctl start: unexpected argument \"now\"\nTry 'bwctl start --help'.\n"},
        {{"reset", "02:00:00:00:00:05"},
         "bwctl reset: expected MAC ADDR pairs; \"02:00:00:00:00:05\" has no partner\nTry 'bwctl reset --help'.\n"},
        {{"monitor", "--count", "0"},
         "bwctl monitor: --count needs a positive whole number, not \"0\"\nTry 'bwctl monitor --help'.\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run(c.args), bwctl::exit_usage);
        EXPECT_EQ(err.str(), c.message);
        EXPECT_EQ(out.str(), "");
    }
    EXPECT_TRUE(commands().empty()) << "a refused command line sent something";
}

TEST_F(Cli, KernelRefusalsExitOne) {
    kernel->command_error = -EPERM;
    EXPECT_EQ(run({"start"}), bwctl::exit_failure);
    EXPECT_EQ(err.str(), "bwctl start: permission denied: needs CAP_NET_ADMIN\n");
    kernel->family_registered = false;
    EXPECT_EQ(run({"gateway", "10.0.0.0/8"}), bwctl::exit_failure);
    EXPECT_EQ(err.str(), "bwctl gateway: module not loaded (no generic netlink family \"bandwidth\")\n");
}

TEST_F(Cli, PrefixesSelectCommands) {
    EXPECT_EQ(run({"sta"}), 0);
    EXPECT_EQ(run({"sto"}), 0);
    EXPECT_EQ(run({"g", "10.0.0.0/8"}), 0);
    EXPECT_EQ(run({"ru", "a", "ip", "10.0.0.1"}), 0);
    EXPECT_EQ(run({"res"}), 0);
    EXPECT_EQ(commands(), (std::vector<int>{6, 5, 1, 7, 4}));
}

TEST_F(Cli, HelpOnEveryLevel) {
    const std::vector<std::vector<std::string>> cases = {
        {"--help"}, {"-h"}, {"help"}, {"rule", "--help"}, {"rule", "help"}, {"rule", "add", "--help"},
        {"rule", "load", "-h"}, {"gateway", "--help"}, {"monitor", "--help"}, {"show", "--help"},
        {"reset", "--help"}, {"start", "--help"}, {"stop", "--help"},
    };
    for (const auto& args : cases) {
        EXPECT_EQ(run(args), 0) << args[0];
        EXPECT_TRUE(out.str().starts_with("Usage: bwctl")) << out.str();
        EXPECT_EQ(err.str(), "");
    }
    run({"rule", "add", "--help"});
    EXPECT_NE(out.str().find("1 MiB"), std::string::npos) << "the default quota is not explained";
    EXPECT_TRUE(kernel->sent.empty());
}

TEST_F(Cli, GatewaySendsNetworkAndMask) {
    ASSERT_EQ(run({"gateway", "192.168.1.0/24"}), 0);
    ASSERT_EQ(commands(), std::vector<int>{1});
    const auto& m = kernel->sent.back();
    EXPECT_EQ(std::vector<uint8_t>(m.begin() + 24, m.end()),
              (std::vector<uint8_t>{0xc0, 0xa8, 0x01, 0x00, 0xff, 0xff, 0xff, 0x00}));
}

TEST_F(Cli, RuleAddSendsOneClientCommand) {
    ASSERT_EQ(run({"rule", "add", "range", "192.168.1.100-192.168.1.150", "up", "512K"}), 0);
    ASSERT_EQ(commands(), std::vector<int>{7});
    EXPECT_EQ(kernel->sent.back().size(), 64u);
}

TEST_F(Cli, RuleLoadSendsEveryRuleAtOnce) {
    in.str("# the LAN\n"
           "ip 192.168.1.5 up 1G down 10G\n"
           "\n"
           "   mac 02:00:00:00:00:05 down none   # the printer\n"
           "range 192.168.1.100-192.168.1.150 up 512K\n");
    ASSERT_EQ(run({"rule", "load", "-"}), 0) << err.str();
    ASSERT_EQ(commands(), std::vector<int>{7});
    // Three containers: ip with two quotas 44 bytes, mac with one 48, range with one 40.
    EXPECT_EQ(kernel->sent.back().size(), 20u + 4 + 44 + 48 + 40);
}

TEST_F(Cli, RuleLoadOfManyRulesSplits) {
    std::string text;
    for (int i = 0; i < 500; ++i) text += "ip 10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + " up 1M\n";
    in.str(text);
    ASSERT_EQ(run({"rule", "load", "-"}), 0) << err.str();
    EXPECT_EQ(commands().size(), 4u);  // 32 bytes a rule: 127 per message
}

TEST_F(Cli, RuleLoadErrorsNameTheFileAndLine) {
    const std::string path =
        run_program::temp_file("bwctl_rules.txt", "ip 192.168.1.5\n# fine so far\nip 192.168.1.6 up 1.5M\n");
    EXPECT_EQ(run({"rule", "load", path}), bwctl::exit_usage);
    EXPECT_EQ(err.str(), "bwctl rule load: " + path + ":3: invalid quota \"1.5M\": expected a whole number with an "
                         "optional unit, or none\nTry 'bwctl rule load --help'.\n");
    in.str("ip 1.2.3.4\nbogus\n");
    EXPECT_EQ(run({"rule", "load", "-"}), bwctl::exit_usage);
    EXPECT_EQ(err.str(), "bwctl rule load: <stdin>:2: unknown rule kind \"bogus\": expected mac, ip, range or subnet\n"
                         "Try 'bwctl rule load --help'.\n");
    EXPECT_EQ(run({"rule", "load", "/nonexistent/rules"}), bwctl::exit_failure);
    EXPECT_EQ(err.str(), "bwctl rule load: cannot open /nonexistent/rules: No such file or directory\n");
    EXPECT_TRUE(commands().empty());
}

TEST_F(Cli, RuleLoadRefusesWhatIsNoFileOfRules) {
    const std::string dir = run_program::scratch_dir() + "rules.d";
    mkdir(dir.c_str(), 0700);
    const std::string unreadable = run_program::temp_file("unreadable.rules", "ip 10.0.0.1 up 1M down 1M\n");
    chmod(unreadable.c_str(), 0);
    const bool root_reads_anyway = access(unreadable.c_str(), R_OK) == 0;
    struct scenario {
        std::string file;
        std::string err;
    };
    std::vector<scenario> cases = {
        {dir, "bwctl rule load: " + dir + " is a directory, not a file of rules\n"},
        {run_program::temp_file("long.rules", "ip 10.0.0.1 up 1M down 1M\n# " + std::string(5000, 'x') + "\n"),
         "bwctl rule load: " + run_program::scratch_dir() + "long.rules:2: line longer than 4 KiB\n"},
    };
    if (!root_reads_anyway)
        cases.push_back({unreadable, "bwctl rule load: cannot open " + unreadable + ": Permission denied\n"});
    for (const auto& c : cases) {
        EXPECT_EQ(run({"rule", "load", c.file}), bwctl::exit_failure) << c.file;
        EXPECT_EQ(err.str(), c.err);
    }
    EXPECT_TRUE(commands().empty());
}

// A stream that hands out `line` again and again, for ever.
struct endless : std::streambuf {
    explicit endless(std::string l) : line(std::move(l)) {}
    int_type underflow() override {
        ++refills;
        setg(line.data(), line.data(), line.data() + line.size());
        return traits_type::to_int_type(line[0]);
    }
    std::string line;
    size_t refills = 0;
};

TEST_F(Cli, RuleLoadOfEndlessInputStops) {
    endless comments("# " + std::string(61, '-') + "\n");  // 64 bytes
    in.std::istream::rdbuf(&comments);
    EXPECT_EQ(run({"rule", "load", "-"}), bwctl::exit_failure);
    EXPECT_EQ(err.str(), "bwctl rule load: <stdin>: more than 16 MiB (at line 262145)\n");
    EXPECT_TRUE(commands().empty());
}

TEST_F(Cli, RuleLoadStopsAtTheFirstBadLine) {
    // Standard input: nothing past the bad line is asked for.
    endless bad("ip 10.0.0.1 sideways 1M\n");
    in.std::istream::rdbuf(&bad);
    EXPECT_EQ(run({"rule", "load", "-"}), bwctl::exit_usage);
    EXPECT_EQ(bad.refills, 1u);
    EXPECT_TRUE(err.str().starts_with("bwctl rule load: <stdin>:1: unexpected \"sideways\""));

    // A pipe whose writer stays open: the error comes before its end.
    const std::string fifo = run_program::scratch_dir() + "rules.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::mutex m;
    std::condition_variable cv;
    bool finished = false, writer_gave_up = false;
    std::thread writer([&] {
        int fd = open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        const char text[] = "ip 10.0.0.1 up 1M down 1M\nbogus 1\n";
        ASSERT_EQ(write(fd, text, sizeof text - 1), ssize_t(sizeof text - 1));
        std::unique_lock lock(m);
        writer_gave_up = !cv.wait_for(lock, std::chrono::seconds(30), [&] { return finished; });
        close(fd);
    });
    int status = run({"rule", "load", fifo});
    {
        std::lock_guard lock(m);
        finished = true;
    }
    cv.notify_one();
    writer.join();
    EXPECT_EQ(status, bwctl::exit_usage);
    EXPECT_FALSE(writer_gave_up) << "the error waited for the end of the input";
    EXPECT_TRUE(err.str().starts_with("bwctl rule load: " + fifo + ":2: unknown rule kind \"bogus\"")) << err.str();
    EXPECT_TRUE(commands().empty());
}

TEST_F(Cli, RuleFileTextIsEscapedInMessages) {
    in.str("ip 10.0.0.1 up 1M down \x1b[31m\n");
    EXPECT_EQ(run({"rule", "load", "-"}), bwctl::exit_usage);
    EXPECT_EQ(err.str(), "bwctl rule load: <stdin>:1: invalid quota \"\\x1b[31m\": expected a whole number with an "
                         "optional unit, or none\nTry 'bwctl rule load --help'.\n");
    in.clear();
    in.str("mac " + std::string(3000, 'A') + "\n");
    EXPECT_EQ(run({"rule", "load", "-"}), bwctl::exit_usage);
    EXPECT_EQ(err.str(), "bwctl rule load: <stdin>:1: invalid MAC address \"" + std::string(80, 'A') +
                             "\"...: expected six hex bytes such as 02:00:00:00:00:05\nTry 'bwctl rule load --help'.\n");
    const std::string name = run_program::temp_file("bell\a.rules", "bogus\n");
    EXPECT_EQ(run({"rule", "load", name}), bwctl::exit_usage);
    EXPECT_TRUE(err.str().starts_with("bwctl rule load: " + run_program::scratch_dir() + "bell\\x07.rules:1: ")) << err.str();
}

TEST_F(Cli, RuleWarningsSayWhatTheModuleWillHold) {
    EXPECT_EQ(run({"rule", "add", "mac", "00:11:22:aa:bb:cc", "down", "500M"}), 0);
    EXPECT_EQ(err.str(), "bwctl rule add: warning: no up quota given: the module applies its default of 1 MiB; write "
                         "\"up none\" for no quota\n");
    EXPECT_EQ(run({"rule", "add", "ip", "192.168.2.5", "up", "1GB", "down", "none", "--subnet", "192.168.1.0/24"}), 0);
    EXPECT_EQ(err.str(), "bwctl rule add: note: up 1GB is 976563 KiB (1000000512 bytes): quotas go to the module in whole KiB\n"
                         "bwctl rule add: warning: 192.168.2.5 lies outside the subnet 192.168.1.0/24: the rule matches no "
                         "client, since the module counts none outside it\n");
    EXPECT_EQ(run({"rule", "add", "--subnet=192.168.1.0/24", "ip", "192.168.1.5", "up", "1G", "down", "none"}), 0);
    EXPECT_EQ(err.str(), "");
    ASSERT_EQ(commands(), (std::vector<int>{7, 7, 7}));

    in.str("# the LAN\nip 192.168.1.5 up 1g down 10G\n\nrange 192.168.1.100-192.168.1.150 up 512K\nip 10.0.0.1 up "
           "none down none\n");
    EXPECT_EQ(run({"rule", "load", "--subnet", "192.168.1.0/24", "-"}), 0);
    EXPECT_EQ(err.str(), "bwctl rule load: <stdin>:4: warning: no down quota given: the module applies its default of 1 MiB; "
                         "write \"down none\" for no quota\n"
                         "bwctl rule load: <stdin>:5: warning: 10.0.0.1 lies outside the subnet 192.168.1.0/24: the rule "
                         "matches no client, since the module counts none outside it\n");
    EXPECT_EQ(commands().size(), 4u);
}

TEST_F(Cli, RuleLoadOfNoRulesSaysSo) {
    in.str("# nothing yet\n\n");
    EXPECT_EQ(run({"rule", "load", "-"}), 0);
    EXPECT_EQ(err.str(), "bwctl rule load: warning: <stdin> holds no rules: nothing was sent\n");
    EXPECT_TRUE(commands().empty());
}

TEST_F(Cli, GlobalOptionsGoBeforeOrAfterTheCommand) {
    status_text = "10.0.0.2 02:00:00:00:00:02 900 0,0\n";
    const std::string json =
        "[{\"ip\":\"10.0.0.2\",\"mac\":\"02:00:00:00:00:02\",\"host\":\"\",\"down_bytes\":900,\"up_bytes\":0,\"over_quota\":false}]\n";
    const std::vector<std::vector<std::string>> cases = {
        {"-j", "show"}, {"show", "-j"}, {"show", "--json"}, {"--proc=/tmp/x", "show", "-j"},
        {"show", "-j", "--proc", "/tmp/x"}, {"sh", "--proc=/tmp/x", "-j"},
    };
    for (const auto& args : cases) {
        EXPECT_EQ(run(args), 0) << args[0] << " " << args[1];
        EXPECT_EQ(out.str(), json);
        EXPECT_EQ(err.str(), "");
    }
    EXPECT_EQ(opened_path, "/tmp/x");
    ASSERT_EQ(run({"show", "-p"}), 0);
    EXPECT_TRUE(out.str().starts_with("[\n  {\n")) << out.str();
    // Between the words of a command, and after a rule.
    EXPECT_EQ(run({"rule", "-j", "add", "ip", "10.0.0.1", "up", "1M", "down", "1M"}), 0) << err.str();
    EXPECT_EQ(run({"rule", "add", "ip", "10.0.0.1", "up", "1M", "down", "1M", "-p"}), 0) << err.str();
    // Each show asked the module for its records' quotas.
    EXPECT_EQ(commands(), (std::vector<int>{8, 8, 8, 8, 8, 8, 8, 7, 7}));
    // After --, a word is an argument: here a file named -j.
    EXPECT_EQ(run({"rule", "load", "--", "-j"}), bwctl::exit_failure);
    EXPECT_EQ(err.str(), "bwctl rule load: cannot open -j: No such file or directory\n");
}

TEST_F(Cli, Version) {
    EXPECT_EQ(run({"--version"}), 0);
    EXPECT_EQ(out.str(), "bwctl " BW_VERSION "\n");
    EXPECT_TRUE(kernel->sent.empty());
}

TEST_F(Cli, ResetWarnsOfClientsTheFileDoesNotList) {
    status_text = "10.0.0.5 02:00:00:00:00:05 900 60,1\n";
    ASSERT_EQ(run({"reset", "02:00:00:00:00:05", "10.0.0.5"}), 0);
    EXPECT_EQ(err.str(), "");
    ASSERT_EQ(run({"reset", "02:00:00:00:00:06", "10.0.0.5", "02:00:00:00:00:09", "10.0.0.9"}), 0);
    EXPECT_EQ(err.str(),
              "bwctl reset: warning: 10.0.0.5 is listed with MAC 02:00:00:00:00:05, not 02:00:00:00:00:06: "
              "02:00:00:00:00:06=10.0.0.5 resets nothing\n"
              "bwctl reset: warning: 10.0.0.9 is not listed in the status file: 02:00:00:00:00:09=10.0.0.9 resets it only if "
              "the module holds that client (the file leaves out clients idle for 20 minutes and those with nothing "
              "downloaded) and a rule covers it\n");
    // The requests are written all the same.
    EXPECT_EQ(writes, (std::vector<std::string>{"02:00:00:00:00:05=10.0.0.5",
                                                 "02:00:00:00:00:06=10.0.0.5 02:00:00:00:00:09=10.0.0.9"}));
}

TEST_F(Cli, ResetWithoutArgumentsIsTheCommandWithThemTheStatusFile) {
    ASSERT_EQ(run({"reset"}), 0);
    EXPECT_EQ(commands(), std::vector<int>{4});
    EXPECT_TRUE(writes.empty());
    ASSERT_EQ(run({"--proc", "/tmp/other", "reset", "02:00:00:00:00:05", "10.0.0.5", "02:00:00:00:00:06",
                   "10.0.0.6"}),
              0);
    EXPECT_EQ(opened_path, "/tmp/other");
    EXPECT_EQ(writes, std::vector<std::string>{"02:00:00:00:00:05=10.0.0.5 02:00:00:00:00:06=10.0.0.6"});
    EXPECT_EQ(commands(), std::vector<int>{4});
}

TEST_F(Cli, ShowAsTableAndJson) {
    status_text = "192.168.1.23 00:11:22:aa:bb:cc 1572864 60,1\n10.0.0.2 02:00:00:00:00:02 900 0,0\n";
    ASSERT_EQ(run({"show"}), 0);
    EXPECT_EQ(out.str(),
              "ADDRESS       MAC                DOWNLOAD  UPLOAD  STATE\n"
              "192.168.1.23  00:11:22:aa:bb:cc   1.5 MiB    60 B  over-quota\n"
              "10.0.0.2      02:00:00:00:00:02     900 B     0 B  ok\n");
    ASSERT_EQ(run({"-j", "show"}), 0);
    EXPECT_EQ(out.str(),
              "[{\"ip\":\"192.168.1.23\",\"mac\":\"00:11:22:aa:bb:cc\",\"host\":\"\",\"down_bytes\":1572864,\"up_bytes\":60,"
              "\"over_quota\":true},{\"ip\":\"10.0.0.2\",\"mac\":\"02:00:00:00:00:02\",\"host\":\"\",\"down_bytes\":900,"
              "\"up_bytes\":0,\"over_quota\":false}]\n");
    ASSERT_EQ(run({"-p", "show"}), 0);
    EXPECT_TRUE(json_check::valid_json_lines(out.str(), /*whole=*/true)) << out.str();
    EXPECT_NE(out.str().find("\n  {\n    \"ip\": \"192.168.1.23\""), std::string::npos) << out.str();
}

TEST_F(Cli, ShortOptionsCombineAsGetoptHasThem) {
    status_text = "10.0.0.2 02:00:00:00:00:02 900 0,0\n";
    ASSERT_EQ(run({"-p", "show"}), 0);
    const std::string pretty = out.str();
    ASSERT_EQ(run({"-n", "show"}), 0);
    const std::string table = out.str();
    struct scenario {
        std::vector<std::string> args;
        std::string out;
    };
    const scenario cases[] = {
        {{"-jp", "show"}, pretty},
        {{"show", "-pj"}, pretty},
        {{"-nj", "-p", "show"}, pretty},
        {{"-cnowhere.toml", "-n", "show"}, table},
        {{"-ncnowhere.toml", "show"}, table},
        {{"-V"}, "bwctl " BW_VERSION "\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run(c.args), 0) << c.args[0] << ": " << err.str();
        EXPECT_EQ(out.str(), c.out) << c.args[0];
    }
    // A word with a letter that is no option stays whole, and is refused.
    EXPECT_EQ(run({"-jx", "show"}), bwctl::exit_usage);
    EXPECT_EQ(err.str(), "bwctl: unknown option \"-jx\"\nTry 'bwctl --help'.\n");
    // After "--" nothing is split.
    EXPECT_EQ(run({"show", "--", "-jp"}), bwctl::exit_usage);
    EXPECT_EQ(err.str(), "bwctl show: expected addresses or MACs, not \"-jp\"\nTry 'bwctl show --help'.\n");
}

TEST_F(Cli, ShowOnlyTheClientsNamed) {
    status_text = "192.168.1.23 00:11:22:aa:bb:cc 1572864 60,1\n10.0.0.2 02:00:00:00:00:02 900 0,0\n"
                  "10.0.0.3 02:00:00:00:00:03 5 5,0\n";
    struct scenario {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> ips;  // listed, in the file's order
    };
    const scenario cases[] = {
        {{"show", "10.0.0.2"}, 0, {"10.0.0.2"}},
        {{"show", "00:11:22:AA:BB:CC"}, 0, {"192.168.1.23"}},
        {{"show", "10.0.0.3", "192.168.1.23"}, 0, {"192.168.1.23", "10.0.0.3"}},
        {{"show", "10.0.0.9", "10.0.0.3"}, 0, {"10.0.0.3"}},
        {{"show", "10.0.0.9"}, 1, {}},
        {{"show", "10.0.0"}, 2, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run(c.args), c.status) << c.args[1] << ": " << err.str();
        std::vector<std::string> listed;
        std::istringstream lines(out.str());
        std::string line;
        std::getline(lines, line);  // the header
        while (std::getline(lines, line)) listed.push_back(line.substr(0, line.find(' ')));
        EXPECT_EQ(listed, c.ips) << c.args[1];
    }
    EXPECT_EQ(run({"show", "10.0.0.9"}), 1);
    EXPECT_EQ(err.str(), "bwctl show: the status file lists no client 10.0.0.9\n");
}

TEST_F(Cli, ShowOfAMalformedFileFails) {
    const std::string expected = ": expected \"ADDRESS MAC DOWN UP,MARK\" with a MARK of 0 or 1\n";
    struct scenario {
        std::string text;
        std::string err;
    };
    const scenario cases[] = {
        {"192.168.1.23 00:11:22:aa:bb:cc 900 60\n",
         "bwctl show: /proc/bandwidth:1: malformed status line \"192.168.1.23 00:11:22:aa:bb:cc 900 60\"" + expected},
        {"10.0.0.1 00:11:22:aa:bb:cc 0 0,0\n192.168.1.23 00:11:22:aa:bb:cc 900 60,7\n",
         "bwctl show: /proc/bandwidth:2: malformed status line \"192.168.1.23 00:11:22:aa:bb:cc 900 60,7\"" + expected},
        {"10.0.0.1 00:11:22:aa:bb:cc 0 0,0\x1b[2J\n",
         "bwctl show: /proc/bandwidth:1: malformed status line \"10.0.0.1 00:11:22:aa:bb:cc 0 0,0\\x1b[2J\"" + expected},
        {std::string(100, 'x') + "\n", "bwctl show: /proc/bandwidth:1: malformed status line \"" + std::string(80, 'x') +
                                           "\"..." + expected},
    };
    for (const auto& c : cases) {
        status_text = c.text;
        EXPECT_EQ(run({"show"}), bwctl::exit_failure);
        EXPECT_EQ(err.str(), c.err);
        EXPECT_EQ(out.str(), "");
    }
}

TEST_F(Cli, MonitorPrintsEventsAndStopsAfterCount) {
    kernel->queue_event(2, {8, 0, 2, 0, 10, 1, 0, 5, 8, 0, 7, 0, 10, 0, 0, 0, 22, 0, 9, 0, '0', '2', ':', '0', '0',
                            ':', '0', '0', ':', '0', '0', ':', '0', '0', ':', '0', '5', 0, 0, 0});
    kernel->queue_event(3, {22, 0, 9, 0, '0', '2', ':', '0', '0', ':', '0', '0', ':', '0', '0', ':', '0', '0', ':',
                            '0', '5', 0, 0, 0});
    kernel->queue_event(3, {8, 0, 2, 0, 10, 1, 0, 6});
    // The family lookup's answers come first; the events wait behind them.
    std::deque<std::vector<uint8_t>> events;
    events.swap(kernel->queue);
    struct ordered : manager::netlink_transport {
        std::unique_ptr<manager::netlink_transport> inner;
        std::shared_ptr<fake::kernel> k;
        std::deque<std::vector<uint8_t>> later;
        uint32_t port_id() const override { return inner->port_id(); }
        void send(std::span<const uint8_t> m) override { inner->send(m); }
        size_t receive(std::span<uint8_t> b) override {
            if (k->queue.empty() && !later.empty()) {
                k->queue.push_back(later.front());
                later.pop_front();
            }
            return inner->receive(b);
        }
        void join_group(uint32_t g) override { inner->join_group(g); }
    };
    auto make = [&] {
        auto t = std::make_unique<ordered>();
        t->inner = fake::transport(kernel);
        t->k = kernel;
        t->later = events;
        return t;
    };
    bwctl::environment env;
    env.open_netlink = make;
    env.out = &out;
    env.err = &err;
    std::vector<std::string> args{"monitor", "--count", "2"};
    ASSERT_EQ(bwctl::run(args, env), 0) << err.str();
    EXPECT_EQ(out.str(), "over-quota 10.1.0.5 id 10 mac 02:00:00:00:00:05\nrelease mac 02:00:00:00:00:05\n");
    EXPECT_EQ(kernel->joined, std::vector<uint32_t>{fake::kGroupId});

    out.str("");
    std::vector<std::string> json_args{"-j", "monitor"};
    ASSERT_EQ(bwctl::run(json_args, env), 0) << err.str();
    EXPECT_EQ(out.str(),
              "{\"event\":\"over-quota\",\"ip\":\"10.1.0.5\",\"id\":10,\"mac\":\"02:00:00:00:00:05\"}\n"
              "{\"event\":\"release\",\"mac\":\"02:00:00:00:00:05\"}\n"
              "{\"event\":\"release\",\"ip\":\"10.1.0.6\"}\n");
    EXPECT_TRUE(json_check::valid_json_lines(out.str()));

    // --time: the local time of arrival before each line, "time" in JSON.
    out.str("");
    setenv("TZ", "UTC", 1);
    tzset();
    const time_t before = time(nullptr);
    std::vector<std::string> timed_args{"monitor", "--time", "--count", "1"};
    ASSERT_EQ(bwctl::run(timed_args, env), 0) << err.str();
    const time_t after = time(nullptr);
    const std::string line = out.str();
    ASSERT_EQ(line.size(), std::string("2024-03-31T12:00:00+0000 ").size() + 48) << line;
    std::tm stamp{};
    ASSERT_NE(strptime(line.c_str(), "%Y-%m-%dT%H:%M:%S+0000 ", &stamp), nullptr) << line;
    const time_t t = timegm(&stamp);
    EXPECT_TRUE(t >= before && t <= after) << line;
    EXPECT_EQ(line.substr(25), "over-quota 10.1.0.5 id 10 mac 02:00:00:00:00:05\n");
    out.str("");
    std::vector<std::string> timed_json{"-j", "monitor", "-t", "--count", "1"};
    ASSERT_EQ(bwctl::run(timed_json, env), 0) << err.str();
    EXPECT_TRUE(out.str().starts_with("{\"time\":")) << out.str();
    EXPECT_TRUE(json_check::valid_json_lines(out.str()));
}

TEST_F(Cli, MonitorWhereUnavailable) {
    bwctl::environment env;
    env.open_netlink = [this] { return fake::transport(kernel); };
    env.out = &out;
    env.err = &err;
    env.monitor_available = false;
    std::vector<std::string> args{"monitor"};
    EXPECT_EQ(bwctl::run(args, env), bwctl::exit_failure);
    EXPECT_EQ(err.str(), "bwctl monitor: not available here: events are printed as they arrive\n");
}

}  // namespace
