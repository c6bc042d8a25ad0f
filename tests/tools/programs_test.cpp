// bwctl, bwsim and the capture generator run as a user runs them.
#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <fstream>
#include <sstream>

#include "json_check.h"
#include "module/host/host.h"
#include "run_program.h"
#include "tools/version.h"

namespace {

using run_program::run;
using run_program::expect_in_order;
using run_program::temp_file;

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST(Bwctl, UsageMistakesBeforeAnythingIsSent) {
    struct scenario {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const scenario cases[] = {
        {{"gateway", "192.168.1.1/24"}, 2,
         "bwctl gateway: 192.168.1.1/24 has host bits set; did you mean 192.168.1.0/24?\nTry 'bwctl gateway --help'.\n"},
        {{"rule", "add", "ip", "192.168.1.5", "down", "1.5GB"}, 2,
         "bwctl rule add: invalid quota \"1.5GB\": expected a whole number with an optional unit, or none\n"
         "Try 'bwctl rule add --help'.\n"},
        {{"-j", "rule", "add", "mac", "02:00:00:00:00"}, 2,
         "bwctl rule add: invalid MAC address \"02:00:00:00:00\": expected six hex bytes such as 02:00:00:00:00:05\n"
         "Try 'bwctl rule add --help'.\n"},
        {{"--proc", "/nonexistent/bandwidth", "show"}, 1, "bwctl show: /nonexistent/bandwidth: no such file\n"},
        {{"show", "--proc", "/nonexistent/bandwidth"}, 1, "bwctl show: /nonexistent/bandwidth: no such file\n"},
        {{"rule", "load", "/nonexistent/rules"}, 1,
         "bwctl rule load: cannot open /nonexistent/rules: No such file or directory\n"},
    };
    for (const auto& c : cases) {
        auto r = run(BWCTL_BINARY, c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0];
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    auto help = run(BWCTL_BINARY, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with("Usage: bwctl [-j] [-p] [-n] [-c FILE] [--proc PATH] COMMAND ...\n"));
    auto version = run(BWCTL_BINARY, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "bwctl " BW_VERSION "\n");
}

// Input that never ends, or is no text at all, ends in an error.  Without
// a sanitizer (whose shadow memory needs a vast address space) bwctl runs
// with its address space capped, so that unbounded reading fails in
// bounded memory; run() gives up after a minute, so that it fails rather
// than hangs.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BW_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define BW_SANITIZED 1
#endif
#endif

TEST(Bwctl, EndlessOrWrongInputStops) {
#ifdef BW_SANITIZED
    const std::string cap;
#else
    const std::string cap = "ulimit -v 1000000; ";
#endif
    auto bwctl = [&](const std::string& args) { return run("/bin/sh", {"-c", cap + BWCTL_BINARY " " + args}); };
    const std::string dir = run_program::scratch_dir();
    struct scenario {
        std::string args;
        std::string err;
    };
    const scenario cases[] = {
        {"rule load /dev/zero", "bwctl rule load: /dev/zero:1: line longer than 4 KiB\n"},
        {"rule load " + dir, "bwctl rule load: " + dir + " is a directory, not a file of rules\n"},
        {"--proc /dev/zero show", "bwctl show: /dev/zero:1: line longer than 128 bytes\n"},
        {"--proc " + dir + " show", "bwctl show: " + dir + ": is a directory, not the module's status file\n"},
        {"rule load - < /dev/zero", "bwctl rule load: <stdin>:1: line longer than 4 KiB\n"},
    };
    for (const auto& c : cases) {
        auto r = bwctl(c.args);
        EXPECT_EQ(r.status, 1) << c.args;
        EXPECT_EQ(r.err, c.err);
    }
    auto piped = run("/bin/sh", {"-c", cap + "yes 'ip 10.0.0.1 up 1M down 1M' | " BWCTL_BINARY " rule load -"});
    EXPECT_EQ(piped.status, 1);
    EXPECT_TRUE(piped.err.starts_with("bwctl rule load: <stdin>: more than 16 MiB (at line ")) << piped.err;
}

TEST(Bwctl, ShowWithOptionsAfterTheCommand) {
    const std::string status = temp_file("status", "192.168.1.23 00:11:22:aa:bb:cc 1572864 60,1\n");
    auto r = run(BWCTL_BINARY, {"show", "-j", "-n", "--proc", status});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "[{\"ip\":\"192.168.1.23\",\"mac\":\"00:11:22:aa:bb:cc\",\"host\":\"\",\"down_bytes\":1572864,"
                     "\"up_bytes\":60,\"over_quota\":true}]\n");
}

TEST(Programs, ShowTheTreesVersion) {
    std::string version = slurp(VERSION_FILE);
    version = version.substr(0, version.find('\n'));
    ASSERT_FALSE(version.empty());
    for (const auto& [program, name] : {std::pair{BWCTL_BINARY, "bwctl"}, std::pair{BWSIM_BINARY, "bwsim"}}) {
        auto r = run(program, {"--version"});
        EXPECT_EQ(r.status, 0) << name;
        EXPECT_EQ(r.out, std::string(name) + " " + version + "\n");
    }
}

TEST(Bwctl, TalksToTheRunningKernel) {
    // The family lookup goes over a real AF_NETLINK socket.  Where the
    // module is not loaded, the controller says so.
    auto r = run(BWCTL_BINARY, {"start"});
    if (r.status == 0 || r.err.find("permission denied") != std::string::npos)
        GTEST_SKIP() << "the module is loaded on this machine";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "bwctl start: module not loaded (no generic netlink family \"bandwidth\")\n");
}

TEST(LanCapture, RegeneratesTheBundledCapture) {
    const std::string path = run_program::scratch_dir() + "lan.pcap";
    auto r = run(LAN_CAPTURE_BINARY, {path});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string made = slurp(path), bundled = slurp(EXAMPLES_DIR "/lan.pcap");
    ASSERT_FALSE(bundled.empty());
    EXPECT_TRUE(made == bundled) << "examples/lan.pcap differs from what bw_lan_capture writes";
}

TEST(Demo, OverQuotaResetReleaseAndTheTable) {
    auto r = run(BWSIM_BINARY, {EXAMPLES_DIR "/demo.bwsim"});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_EQ(r.err, "");
    expect_in_order(r.out, {
        "> replay lan.pcap --clock\n",
        "replayed 130 packets from lan.pcap\n",
        "over-quota 192.168.1.10 id 20 mac 02:00:00:00:00:0a\n",
        "over-quota 192.168.1.30 id 40 mac 02:00:00:00:00:1e\n",
        "> show\nADDRESS",
        "over-quota",
        "> reset 02:00:00:00:00:1e 192.168.1.30\n",
        "release 192.168.1.30 id 40 mac 02:00:00:00:00:1e\n",
        "> forward 192.168.1.21 1.1.1.1 76 02:00:00:00:00:15\n",
        "release 192.168.1.10 id 20 mac 02:00:00:00:00:0a\n",
        "> show\nADDRESS",
        "192.168.1.20",
        "192.168.1.21",
        "> log\n",
        "send_client_info: 3 id:20 buf:02:00:00:00:00:0a\n",
    });
    // The final table lists only the clients seen in the last 20 minutes.
    std::string last_table = r.out.substr(r.out.rfind("> show\n"));
    last_table = last_table.substr(0, last_table.find("> log"));
    EXPECT_EQ(last_table.find("192.168.1.10"), std::string::npos) << last_table;
}

TEST(Demo, JsonOutputIsOneValuePerLine) {
    auto r = run(BWSIM_BINARY, {"-j", EXAMPLES_DIR "/demo.bwsim"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(json_check::valid_json_lines(r.out)) << r.out;
    expect_in_order(r.out, {
        "{\"replay\":\"lan.pcap\",\"packets\":130,\"skipped\":0}\n",
        "{\"event\":\"over-quota\",\"ip\":\"192.168.1.10\",\"id\":20,\"mac\":\"02:00:00:00:00:0a\"}\n",
        "{\"ip\":\"192.168.1.10\",\"mac\":\"02:00:00:00:00:0a\",\"host\":\"\",\"down_bytes\":",
        "{\"event\":\"release\",\"ip\":\"192.168.1.30\",\"id\":40,\"mac\":\"02:00:00:00:00:1e\"}\n",
        "{\"event\":\"release\",\"ip\":\"192.168.1.10\",\"id\":20,\"mac\":\"02:00:00:00:00:0a\"}\n",
    });
    auto pretty = run(BWSIM_BINARY, {"-p", EXAMPLES_DIR "/demo.bwsim"});
    ASSERT_EQ(pretty.status, 0) << pretty.err;
    EXPECT_NE(pretty.out.find("\n  \"event\": \"release\",\n"), std::string::npos);
}

struct Scenario : testing::Test {
    run_program::result sim(const std::string& text, std::vector<std::string> options = {}) {
        path = temp_file("scenario.bwsim", text);
        options.push_back(path);
        return run(BWSIM_BINARY, options);
    }
    std::string path;
};

TEST_F(Scenario, StopsAtTheFirstFailingLineAndNamesIt) {
    auto r = sim("gateway 192.168.1.0/24\n# a comment\ngateway 192.168.1.1/24\nstart\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, path + ":3: bwctl gateway: 192.168.1.1/24 has host bits set; did you mean 192.168.1.0/24?\n" +
                         path + ":3: Try 'bwctl gateway --help'.\n");
    EXPECT_NE(r.out.find("> gateway 192.168.1.1/24\n"), std::string::npos);
    EXPECT_EQ(r.out.find("> start"), std::string::npos);
}

TEST_F(Scenario, VerbMistakes) {
    struct scenario {
        const char* line;
        std::string err;
    };
    const scenario cases[] = {
        {"forward 1.2.3 4.5.6.7 100", ":1: forward: invalid address \"1.2.3\"\n"},
        {"forward 1.2.3.4 4.5.6.7 19", ":1: forward: invalid length \"19\": expected 20 to 65535 bytes\n"},
        {"forward 1.2.3.4 4.5.6.7 100 02:00", ":1: forward: invalid MAC address \"02:00\"\n"},
        {"clock 5", ":1: clock: expected +SECONDS, -SECONDS or =EPOCH, not \"5\"\n"},
        {"replay", ":1: replay: expected FILE [--clock]\n"},
        {"write \\q", ":1: write: unknown escape \\q\n"},
        {"write \\\x1b", ":1: write: unknown escape \\\\x1b\n"},
        {"forward 1.2.3\x1b[2J 4.5.6.7 100", ":1: forward: invalid address \"1.2.3\\x1b[2J\"\n"},
        {"cat now", ":1: cat: unexpected argument \"now\"\n"},
    };
    for (const auto& c : cases) {
        auto r = sim(std::string(c.line) + "\n");
        EXPECT_EQ(r.status, 2) << c.line;
        EXPECT_EQ(r.err, path + c.err);
    }
    auto monitor = sim("monitor\n");
    EXPECT_EQ(monitor.status, 1);
    EXPECT_EQ(monitor.err, path + ":1: bwctl monitor: not available here: events are printed as they arrive\n");
}

TEST_F(Scenario, StatusFileWritesAndTheLog) {
    auto r = sim("log\nwrite " + std::string(128, 'x') + "\nwrite " + std::string(127, ' ') + "\nlog\n", {"-q"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "Tarvonelle IP Bandwidth load.\n"
              "write: 128 bytes, result -14 (Bad address)\n"
              "1:Too much input.\n");
}

TEST_F(Scenario, ClockStepsAndSets) {
    auto r = sim("clock\nclock +100\nclock\nclock -40\nclock\nclock =5\nclock\n", {"-q"});
    EXPECT_EQ(r.status, 0) << r.err;
    const int64_t boot = host::kBootTime;
    EXPECT_EQ(r.out, "clock " + std::to_string(boot) + "\nclock " + std::to_string(boot + 100) + "\nclock " +
                         std::to_string(boot + 60) + "\nclock 5\n");
}

// A capture with an ARP frame and two IPv4 frames 1300.7 s apart.
std::string write_capture(const std::string& name) {
    const std::string path = run_program::scratch_dir() + name;
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, 96);
    pcap_dumper_t* d = pcap_dump_open(dead, path.c_str());
    auto dump = [&](long sec, long usec, std::vector<uint8_t> f, unsigned len) {
        pcap_pkthdr h{};
        h.ts.tv_sec = sec;
        h.ts.tv_usec = usec;
        h.caplen = unsigned(f.size());
        h.len = len;
        pcap_dump(reinterpret_cast<u_char*>(d), &h, f.data());
    };
    auto ipv4 = [](uint8_t src_last, uint8_t dst_last, uint16_t len) {
        std::vector<uint8_t> f(34, 0);
        f[6] = 0x02;
        f[11] = src_last;
        f[12] = 0x08;
        f[14] = 0x45;
        f[16] = uint8_t(len >> 8);
        f[17] = uint8_t(len);
        const uint8_t src[] = {192, 168, 1, src_last}, dst[] = {8, 8, 8, dst_last};
        std::copy(src, src + 4, f.begin() + 26);
        std::copy(dst, dst + 4, f.begin() + 30);
        return f;
    };
    std::vector<uint8_t> arp(42, 0);
    arp[12] = 0x08;
    arp[13] = 0x06;
    dump(1000, 0, ipv4(9, 8, 1000), 14 + 1000);
    dump(1000, 500000, arp, 42);
    dump(2301, 200000, ipv4(9, 8, 1500), 14 + 1500);
    pcap_dump_close(d);
    pcap_close(dead);
    return path;
}

TEST_F(Scenario, ReplayCountsFramesAndFollowsTheCaptureClock) {
    const std::string capture = write_capture("replay.pcap");
    auto r = sim("gateway 192.168.1.0/24\nrule add ip 192.168.1.9 up 2K\nstart\nreplay " + capture +
                     " --clock\nclock\ncat\n",
                 {"-q"});
    EXPECT_EQ(r.status, 0) << r.err;
    const int64_t boot = host::kBootTime;
    EXPECT_EQ(r.out, "replayed 2 packets from " + capture + " (1 frames skipped: not IPv4)\n"
                     "over-quota 192.168.1.9 id 10 mac 02:00:00:00:00:09\n"
                     "clock " + std::to_string(boot + 1301) + "\n");

    // Without --clock the clock stays where it was.
    auto still = sim("replay " + capture + "\nclock\n", {"-q"});
    EXPECT_EQ(still.status, 0) << still.err;
    EXPECT_NE(still.out.find("clock " + std::to_string(boot) + "\n"), std::string::npos) << still.out;
}

TEST_F(Scenario, RuleFilesAreReadBesideTheScenario) {
    temp_file("beside.rules", "ip 192.168.1.9 up 1K\n");
    auto r = sim("gateway 192.168.1.0/24\nrule load beside.rules\nstart\nforward 192.168.1.9 8.8.8.8 1500 02:00:00:00:00:09\n",
                 {"-q"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "over-quota 192.168.1.9 id 10 mac 02:00:00:00:00:09\n");
}

TEST(Bwsim, CommandLine) {
    struct scenario {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const scenario cases[] = {
        {{}, 2, "bwsim: missing scenario\nTry 'bwsim --help'.\n"},
        {{"-x", "f"}, 2, "bwsim: unknown option \"-x\"\nTry 'bwsim --help'.\n"},
        {{"/nonexistent/s.bwsim"}, 1, "bwsim: cannot open /nonexistent/s.bwsim\n"},
    };
    for (const auto& c : cases) {
        auto r = run(BWSIM_BINARY, c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
    }
    auto stdin_run = run(BWSIM_BINARY, {"-q", "-"}, "clock\n");
    EXPECT_EQ(stdin_run.status, 0);
    EXPECT_EQ(stdin_run.out, "clock " + std::to_string(host::kBootTime) + "\n");
}

}  // namespace
