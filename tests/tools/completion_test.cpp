// bwctl's bash completion, run by bash against the built bwctl as a shell
// runs it at a TAB: what it offers must be what bwctl accepts.
#include <gtest/gtest.h>

#include <sstream>

#include "run_program.h"
#include "tools/text/arguments.h"

namespace {

// Loads the completion, completes COMP_LINE up to its end with bash's own
// word breaks, and prints one reply per line.
constexpr char kDriver[] =
    "source \"$1\" || exit 1\n"
    "COMP_WORDBREAKS=$' \\t\\n\"\\'><=;|&(:'\n"
    "COMP_LINE=$2\n"
    "COMP_POINT=${#COMP_LINE}\n"
    "_bwctl\n"
    "printf '%s\\n' \"${COMPREPLY[@]}\"\n";

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) out.push_back(l);
    return out;
}

// The replies for a command line typed after "bwctl".
std::vector<std::string> complete(const std::string& line) {
    static const std::string driver = run_program::temp_file("complete.sh", kDriver);
    auto r = run_program::run("/bin/bash", {driver, BWCTL_COMPLETION, BWCTL_BINARY " " + line});
    EXPECT_EQ(r.status, 0) << line << ": " << r.err;
    EXPECT_EQ(r.err, "") << line;
    return lines(r.out);
}

using words = std::vector<std::string>;

TEST(BwctlCompletion, OffersTheCommandsOfBwctlsOwnTable) {
    const words offered = complete("");
    for (const char* known : {"gateway", "rule", "start", "stop", "reset", "monitor", "show"})
        EXPECT_NE(std::find(offered.begin(), offered.end(), known), offered.end()) << known;
    // Nothing is offered that bwctl would refuse.
    for (const auto& command : offered) {
        auto r = run_program::run(BWCTL_BINARY, {command, "--help"});
        EXPECT_EQ(r.status, 0) << command << ": " << r.err;
    }
}

TEST(BwctlCompletion, CommandsKeywordsAndOptions) {
    struct scenario {
        std::string line;
        words expected;
    };
    const scenario cases[] = {
        {"s", {"start", "stop", "show"}},
        {"ru", {"rule"}},
        {"rule ", {"add", "load"}},
        {"rule a", {"add"}},
        {"rule add ", {"mac", "ip", "range", "subnet"}},
        {"rule add ip 10.1.0.5 ", {"--subnet", "up", "down"}},
        {"rule add ip 10.1.0.5 up 1G ", {"--subnet", "down"}},
        {"rule add ip 10.1.0.5 down none up 5G ", {"--subnet"}},
        {"rule add --subnet 10.1.0.0/16 ip 10.1.0.5 down none ", {"up"}},
        {"rule add ip 10.1.0.5 up n", {"none"}},
        {"ru ad range 10.1.0.1-10.1.0.9 d", {"down"}},
        {"mon ", {"--count", "--time"}},
        {"usage ", {"--period", "--network", "--csv", "--db"}},
        {"usage --csv ", {"--period", "--network", "--db"}},
        {"usage -n --c", {"--csv", "--config"}},
        {"show --n", {"--network", "--numeric"}},
        {"-c /etc/bandwidth/bwd.toml sh", {"show"}},
        {"-n sh", {"show"}},
        {"monitor --count ", {}},
        {"monitor --count 3 ", {"--time"}},
        {"-j show ", {"--network"}},
        {"--v", {"--version"}},
        {"-j --pro", {"--proc"}},
        {"frobnicate ", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(complete(c.line), c.expected) << c.line;
}

TEST(BwctlCompletion, QuotasTakeEveryUnitTheParserTakes) {
    const words offered = complete("rule add mac 02:00:00:00:00:05 up 1024");
    ASSERT_GT(offered.size(), 10u);
    for (const auto& quota : offered) {
        ASSERT_TRUE(quota.starts_with("1024")) << quota;
        EXPECT_NO_THROW(bwctl::parse_quota(quota)) << quota;
    }
}

TEST(BwctlCompletion, ClientsComeFromTheStatusFile) {
    const std::string status = run_program::temp_file(
        "status", "10.1.0.5 02:00:00:00:00:05 128 128,0\n10.1.1.5 02:00:00:00:01:05 228 228,1\n");
    struct scenario {
        std::string line;
        words expected;
    };
    // Bash replaces only the part of a MAC after its last colon.
    const scenario cases[] = {
        {"reset ", {"02:00:00:00:00:05", "02:00:00:00:01:05"}},
        {"reset 02:00:00:00:01:0", {"05"}},
        {"reset 02:00:00:00:01:05 ", {"10.1.1.5"}},
        {"reset 02:00:00:00:01:05 10.1.1.5 ", {"02:00:00:00:00:05", "02:00:00:00:01:05"}},
        {"rule add ip 10.1.", {"10.1.0.5", "10.1.1.5"}},
        {"rule add mac ", {"02:00:00:00:00:05", "02:00:00:00:01:05"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(complete("--proc " + status + " " + c.line), c.expected) << c.line;
        EXPECT_EQ(complete("--proc=" + status + " " + c.line), c.expected) << c.line;
    }
    EXPECT_EQ(complete("--proc " + status.substr(0, status.size() - 2)), words{status});
    EXPECT_EQ(complete("rule load " + status.substr(0, status.size() - 2)), words{status});
}

// A synopsis of the forms a new command may use: an option with choices,
// flags that exclude each other.
TEST(BwctlCompletion, ReadsOptionsWithChoicesFromASynopsis) {
    struct scenario {
        std::string typed;
        std::string expected;
    };
    const scenario cases[] = {
        {"", "--period -j --csv"},
        {"--period", "current previous"},
        {"--period 2024-05-01", "-j --csv"},
        {"--csv", "--period -j"},
    };
    const std::string script = run_program::temp_file(
        "synopsis.sh",
        "source \"$1\" || exit 1\n"
        "synopsis='[--period current|previous|YYYY-MM-DD] [-j | --csv]'\n"
        "read -ra args <<<\"$2\"\n"
        "cur='' candidates=()\n"
        "_bwctl_arguments\n"
        "echo \"${candidates[*]}\"\n");
    for (const auto& c : cases) {
        auto r = run_program::run("/bin/bash", {script, BWCTL_COMPLETION, c.typed});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.expected + "\n") << c.typed;
    }
}

// bwd's completion: the options of its own --help, file names after -c.
TEST(BwdCompletion, OptionsFromItsHelpAndFilesAfterConfig) {
    const std::string driver = run_program::temp_file(
        "complete-bwd.sh", "source \"$1\" || exit 1\nCOMP_LINE=$2\nCOMP_POINT=${#COMP_LINE}\n_bwd\n"
                           "printf '%s\\n' \"${COMPREPLY[@]}\"\n");
    const std::string dir = run_program::scratch_dir();
    run_program::temp_file("bwd-complete-me.toml", "");
    struct scenario {
        std::string line;
        words expected;
    };
    const scenario cases[] = {
        {"--c", {"--config", "--check-config"}},
        {"--d", {"--debug"}},
        {"-", {"-c", "--config", "--check-config", "--debug", "-h", "--help", "-V", "--version"}},
        {"-c " + dir + "bwd-complete-m", {dir + "bwd-complete-me.toml"}},
    };
    for (const auto& c : cases) {
        auto r = run_program::run("/bin/bash", {driver, BWD_COMPLETION, BWD_BINARY " " + c.line});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(lines(r.out), c.expected) << c.line;
    }
    for (const char* option : {"-h", "--help", "-V", "--version"})
        EXPECT_EQ(run_program::run(BWD_BINARY, {option}).status, 0) << option;
}

}  // namespace
