// bwctl top in a real terminal (tmux): the view refreshes with the clients
// sorted by their current rate and quits on q; without a terminal, one
// view of one interval.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "run_program.h"

namespace {

// tmux on a server of this test's own.
struct tmux {
    std::string socket = "bwtop-" + std::to_string(::getpid());
    int run(const std::string& args) const { return std::system(("tmux -L " + socket + " " + args).c_str()); }
    std::string screen() const {
        std::string out;
        FILE* p = ::popen(("tmux -L " + socket + " capture-pane -p").c_str(), "r");
        if (!p) return out;
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        ::pclose(p);
        return out;
    }
    // Polls the screen until `ok` holds; false after ten seconds.
    template <typename F>
    bool wait_for(F&& ok, std::string& last) const {
        for (int i = 0; i < 200; ++i) {
            last = screen();
            if (ok(last)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    ~tmux() { run("kill-server 2>/dev/null"); }
};

void write_status(const std::string& path, const std::string& text) {
    std::ofstream(path + ".new") << text;
    std::filesystem::rename(path + ".new", path);
}

TEST(BwctlTop, RefreshesByRateAndQuitsOnQ) {
    const std::string status = run_program::scratch_dir() + "top-status";
    write_status(status, "192.168.1.5 02:00:00:00:00:05 1000 100,0\n192.168.1.6 02:00:00:00:00:06 5000 200,1\n");
    tmux t;
    ASSERT_EQ(t.run("new-session -d -x 120 -y 20 \"" + std::string(BWCTL_BINARY) + " -n --proc " + status +
                    " top --interval 1; echo EXITED \\$?; sleep 60\""),
              0);
    std::string screen;
    ASSERT_TRUE(t.wait_for([](const std::string& s) { return s.find("2 clients, ") != std::string::npos; }, screen))
        << screen;
    EXPECT_NE(screen.find("q quits"), std::string::npos) << screen;
    // Idle, in address order; then .6 takes 1 MB and leads by its rate.
    EXPECT_LT(screen.find("192.168.1.5"), screen.find("192.168.1.6")) << screen;
    write_status(status, "192.168.1.5 02:00:00:00:00:05 1000 100,0\n192.168.1.6 02:00:00:00:00:06 1005000 300,1\n");
    ASSERT_TRUE(t.wait_for(
        [](const std::string& s) {
            const size_t six = s.find("192.168.1.6");
            return six != std::string::npos && six < s.find("192.168.1.5") &&
                   s.substr(six, s.find('\n', six) - six).find("KiB/s") != std::string::npos;
        },
        screen))
        << "192.168.1.6 never led by its rate: " << screen;
    EXPECT_NE(screen.find("KiB/s down"), std::string::npos) << screen;
    EXPECT_NE(screen.find("over-quota"), std::string::npos);
    ASSERT_EQ(t.run("send-keys q"), 0);
    ASSERT_TRUE(t.wait_for([](const std::string& s) { return s.find("EXITED 0") != std::string::npos; }, screen))
        << screen;
}

TEST(BwctlTop, WithoutATerminalOneView) {
    const std::string status =
        run_program::temp_file("top-once", "192.168.1.5 02:00:00:00:00:05 1000 100,0\n");
    auto r = run_program::run(BWCTL_BINARY, {"-n", "--proc", status, "top", "--interval", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "1 client, 0 B/s down, 0 B/s up; every 1 s\n"
              "ADDRESS      MAC                DOWN/S   UP/S  DOWNLOAD  UPLOAD  STATE\n"
              "192.168.1.5  02:00:00:00:00:05   0 B/s  0 B/s    1000 B   100 B  ok\n");
    auto bad = run_program::run(BWCTL_BINARY, {"--proc", status, "top", "--interval", "61"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, "bwctl top: --interval must be 1 to 60 seconds, not 61\nTry 'bwctl top --help'.\n");
}

}  // namespace
