// [notify] on the user-space kernel: the program receives exactly the
// documented facts (environment and JSON on its standard input) for a
// warning, an over-quota event, a release and a rollover; a program that
// hangs holds up no sample and is killed at its timeout; a real HTTP
// receiver on 127.0.0.1 gets the same JSON POSTed, a failing one is tried
// again and logged, a hanging one holds up no sample.
#include <sys/stat.h>

#include <httplib.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "daemon_fixture.h"

namespace {

using bwtest::DaemonTest;

struct Notify : DaemonTest {
    // A hook that appends its BW_* variables (sorted) and its input to
    // `out`, after running `before` (shell words).
    std::string hook(const std::string& before = "") {
        const std::string path = dir.file("hook"), out = dir.file("notices");
        std::ofstream(path) << "#!/bin/sh\n" << before << "\n{ env | grep '^BW_' | sort; cat; echo; } >> '" << out
                            << "'\n";
        ::chmod(path.c_str(), 0755);
        return path;
    }
    std::string notices() const {
        std::ifstream in(dir.file("notices"));
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string rules(const std::string& hook_path, int timeout = 10) {
        return "[period]\nkind = \"daily\"\n[[rule]]\nip = \"192.168.1.5\"\nup = \"none\"\ndown = \"10K\"\n"
               "warn = [80]\n[notify]\nexec = \"" + hook_path + "\"\ntimeout = " + std::to_string(timeout) + "\n";
    }
};

TEST_F(Notify, TheProgramGetsTheDocumentedFacts) {
    const int64_t t0 = tz::at("2024-06-14 09:00 +0000"), day = tz::at("2024-06-14 00:00 +0000");
    host::clock_set(t0);
    bwd::daemon& d = start(config(rules(hook())));
    upload("192.168.1.5", "02:00:00:00:00:05", 100);
    download("192.168.1.5", 8 * 1024);
    at(t0 + 60);
    ASSERT_EQ(d.notifiers().size(), 1u);
    d.notifiers()[0]->drain();
    const std::string span = std::to_string(day) + ",\"period_end\":" + std::to_string(day + 86400);
    // First the device the database had never seen, at its first packet.
    EXPECT_EQ(notices(),
              "BW_EVENT=new-device\nBW_IP=192.168.1.5\nBW_MAC=02:00:00:00:00:05\nBW_PERIOD_END=" +
                  std::to_string(day + 86400) + "\nBW_PERIOD_START=" + std::to_string(day) + "\nBW_TIME=" +
                  std::to_string(t0) + "\nBW_VERSION=1\n"
                  "{\"version\":1,\"event\":\"new-device\",\"time\":" + std::to_string(t0) +
                  ",\"ip\":\"192.168.1.5\",\"mac\":\"02:00:00:00:00:05\",\"period_start\":" + span + "}\n\n"
              "BW_DIRECTION=down\nBW_EVENT=warning\nBW_IP=192.168.1.5\nBW_MAC=02:00:00:00:00:05\n"
              "BW_PERCENT=80\nBW_PERIOD_END=" + std::to_string(day + 86400) + "\nBW_PERIOD_START=" +
                  std::to_string(day) + "\nBW_QUOTA=10240\nBW_TIME=" + std::to_string(t0 + 60) +
                  "\nBW_USED=8192\nBW_VERSION=1\n"
                  "{\"version\":1,\"event\":\"warning\",\"time\":" + std::to_string(t0 + 60) +
                  ",\"ip\":\"192.168.1.5\",\"mac\":\"02:00:00:00:00:05\",\"percent\":80,\"direction\":\"down\","
                  "\"used\":8192,\"quota\":10240,\"period_start\":" + span + "}\n\n");

    std::remove(dir.file("notices").c_str());
    download("192.168.1.5", 3 * 1024);
    host::clock_set(t0 + 70);
    d.handle_events();
    d.notifiers()[0]->drain();
    EXPECT_EQ(notices(),
              "BW_EVENT=over-quota\nBW_IP=192.168.1.5\nBW_MAC=02:00:00:00:00:05\nBW_PERIOD_END=" +
                  std::to_string(day + 86400) + "\nBW_PERIOD_START=" + std::to_string(day) + "\nBW_TIME=" +
                  std::to_string(t0 + 70) + "\nBW_VERSION=1\n"
                  "{\"version\":1,\"event\":\"over-quota\",\"time\":" + std::to_string(t0 + 70) +
                  ",\"ip\":\"192.168.1.5\",\"mac\":\"02:00:00:00:00:05\",\"period_start\":" + span + "}\n\n");

    // The release after 20 idle minutes (the sweep runs on the next
    // packet), then the rollover that closes the day.
    std::remove(dir.file("notices").c_str());
    host::clock_set(t0 + 70 + 2 * 1201);
    upload("192.168.1.6", "02:00:00:00:00:06", 100);
    at(t0 + 70 + 2 * 1201);
    at(tz::at("2024-06-15 00:00 +0000") + 5);
    d.notifiers()[0]->drain();
    const std::string n = notices();
    EXPECT_NE(n.find("{\"version\":1,\"event\":\"release\","), std::string::npos) << n;
    EXPECT_NE(n.find("{\"version\":1,\"event\":\"rollover\",\"time\":" +
                     std::to_string(tz::at("2024-06-15 00:00 +0000") + 5) + ",\"period_start\":" + span + "}\n"),
              std::string::npos)
        << n;
    EXPECT_EQ(d.notifiers()[0]->failed(), 0u);
}

// A rollover is told once, then each client over quota that it releases
// once, with reason rollover; the module's release events that its take
// sends tell nothing more, and the next rollover releases nobody.
TEST_F(Notify, ARolloverToldOnceAndEachReleaseOnce) {
    const int64_t t0 = tz::at("2024-06-14 09:00 +0000");
    const int64_t next = tz::at("2024-06-15 00:00 +0000"), after = tz::at("2024-06-16 00:00 +0000");
    host::clock_set(t0);
    bwd::daemon& d = start(config(rules(hook()) + "[[rule]]\nip = \"192.168.1.7\"\nup = \"none\"\ndown = \"1K\"\n"));
    upload("192.168.1.5", "02:00:00:00:00:05", 100);
    upload("192.168.1.6", "02:00:00:00:00:06", 100);
    upload("192.168.1.7", "02:00:00:00:00:07", 100);
    download("192.168.1.5", 11 * 1024);  // over its 10 KiB
    download("192.168.1.7", 2 * 1024);   // over its 1 KiB
    download("192.168.1.6", 50 * 1024);  // no quota
    at(t0 + 60);
    ASSERT_TRUE(d.current()->find(bwd::client_key::of(*manager::parse_ipv4("192.168.1.5")))->over_quota);
    d.notifiers()[0]->drain();
    std::remove(dir.file("notices").c_str());
    at(next + 5);
    at(next + 65);  // the take's release events
    at(after + 5);
    at(after + 65);
    d.notifiers()[0]->drain();
    const std::string span = ",\"period_start\":" + std::to_string(next) + ",\"period_end\":" +
                             std::to_string(next + 86400) + "}";
    std::vector<std::string> json;
    std::istringstream lines(notices());
    for (std::string l; std::getline(lines, l);)
        if (l.starts_with("{")) json.push_back(l);
    EXPECT_EQ(json, (std::vector<std::string>{
                        "{\"version\":1,\"event\":\"rollover\",\"time\":" + std::to_string(next + 5) +
                            ",\"period_start\":" + std::to_string(next - 86400) +
                            ",\"period_end\":" + std::to_string(next) + "}",
                        "{\"version\":1,\"event\":\"release\",\"time\":" + std::to_string(next + 5) +
                            ",\"ip\":\"192.168.1.5\",\"mac\":\"02:00:00:00:00:05\",\"reason\":\"rollover\"" + span,
                        "{\"version\":1,\"event\":\"release\",\"time\":" + std::to_string(next + 5) +
                            ",\"ip\":\"192.168.1.7\",\"mac\":\"02:00:00:00:00:07\",\"reason\":\"rollover\"" + span,
                        "{\"version\":1,\"event\":\"rollover\",\"time\":" + std::to_string(after + 5) +
                            ",\"period_start\":" + std::to_string(next) + ",\"period_end\":" + std::to_string(after) +
                            "}"}));
    EXPECT_NE(notices().find("BW_EVENT=release\nBW_IP=192.168.1.5\nBW_MAC=02:00:00:00:00:05\nBW_PERIOD_END=" +
                             std::to_string(next + 86400) + "\nBW_PERIOD_START=" + std::to_string(next) +
                             "\nBW_REASON=rollover\n"),
              std::string::npos)
        << notices();
}

// A program that does not read its input (or closes it at once) is its
// own business: the daemon lives on and takes the run as done.
TEST_F(Notify, AProgramThatIgnoresItsInput) {
    host::clock_set(tz::at("2024-06-14 09:00 +0000"));
    const std::string path = dir.file("closer");
    std::ofstream(path) << "#!/bin/sh\nexec 0<&-\nexit 0\n";
    ::chmod(path.c_str(), 0755);
    bwd::config c = config(rules(path));
    bwd::daemon& d = start(c);
    // Many runs, for the program often exits before the payload is written.
    for (int i = 0; i < 100; ++i) {
        bwd::notice n;
        n.event = "rollover";
        n.time = i;
        d.notifiers()[0]->post(n);
    }
    d.notifiers()[0]->drain();
    EXPECT_EQ(d.notifiers()[0]->failed(), 0u);
}

TEST_F(Notify, AHangingProgramHoldsUpNoSampleAndIsKilledAtItsTimeout) {
    const int64_t t0 = tz::at("2024-06-14 09:00 +0000");
    host::clock_set(t0);
    const std::string fifo = dir.file("gate");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Each run waits on the gate and is killed past the timeout: the
    // new device's, then the warning's.
    bwd::daemon& d = start(config(rules(hook("read line < '" + fifo + "'"), 1)));
    upload("192.168.1.5", "02:00:00:00:00:05", 100);
    download("192.168.1.5", 8 * 1024);
    at(t0 + 60);
    download("192.168.1.5", 500);
    at(t0 + 120);
    at(t0 + 180);
    EXPECT_EQ(usage_of(d.current_period()->id, "192.168.1.5").down_bytes, 8u * 1024 + 500)
        << "samples went on while the program ran";
    d.notifiers()[0]->drain();
    EXPECT_EQ(d.notifiers()[0]->failed(), 2u);
    EXPECT_EQ(notices(), "");
    at(t0 + 240);  // its fate is logged on the daemon's thread
    bool logged = false;
    for (const auto& l : log.lines)
        logged = logged || l.text == "notify: exec " + dir.file("hook") + " (warning): killed after 1000 ms";
    EXPECT_TRUE(logged) << log.text();
}

// An HTTP receiver on 127.0.0.1: keeps each POST's body; answers with
// `status`, after `hold` is let go when set.
struct receiver {
    explicit receiver(int status, bool hold = false) : status_(status), holding_(hold) {
        server_.Post("/hook", [this](const httplib::Request& req, httplib::Response& res) {
            std::unique_lock<std::mutex> l(m_);
            bodies_.push_back(req.body);
            types_.push_back(req.get_header_value("Content-Type"));
            changed_.notify_all();
            changed_.wait(l, [&] { return !holding_; });
            res.status = status_;
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~receiver() {
        release();
        server_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hook"; }
    void release() {
        std::lock_guard<std::mutex> l(m_);
        holding_ = false;
        changed_.notify_all();
    }
    void wait_for(size_t n) {
        std::unique_lock<std::mutex> l(m_);
        changed_.wait(l, [&] { return bodies_.size() >= n; });
    }
    std::vector<std::string> bodies() {
        std::lock_guard<std::mutex> l(m_);
        return bodies_;
    }
    std::vector<std::string> types() {
        std::lock_guard<std::mutex> l(m_);
        return types_;
    }

private:
    httplib::Server server_;
    int status_;
    bool holding_;
    int port_ = 0;
    std::mutex m_;
    std::condition_variable changed_;
    std::vector<std::string> bodies_, types_;
    std::thread thread_;
};

std::string webhook_rules(const std::string& url, int attempts = 3) {
    return "[period]\nkind = \"daily\"\n[[rule]]\nip = \"192.168.1.5\"\nup = \"none\"\ndown = \"10K\"\n"
           "warn = [80]\n[notify]\nwebhook = \"" + url + "\"\ntimeout = 5\nattempts = " + std::to_string(attempts) + "\n";
}

TEST_F(Notify, AWebhookGetsTheJsonPosted) {
    receiver hook(204);
    const int64_t t0 = tz::at("2024-06-14 09:00 +0000"), day = tz::at("2024-06-14 00:00 +0000");
    host::clock_set(t0);
    bwd::daemon& d = start(config(webhook_rules(hook.url())));
    upload("192.168.1.5", "02:00:00:00:00:05", 100);
    download("192.168.1.5", 8 * 1024);
    at(t0 + 60);
    download("192.168.1.5", 3 * 1024);
    host::clock_set(t0 + 70);
    d.handle_events();
    d.notifiers()[0]->drain();
    const std::string span =
        ",\"period_start\":" + std::to_string(day) + ",\"period_end\":" + std::to_string(day + 86400) + "}";
    EXPECT_EQ(hook.bodies(),
              (std::vector<std::string>{
                  "{\"version\":1,\"event\":\"new-device\",\"time\":" + std::to_string(t0) +
                      ",\"ip\":\"192.168.1.5\",\"mac\":\"02:00:00:00:00:05\"" + span,
                  "{\"version\":1,\"event\":\"warning\",\"time\":" + std::to_string(t0 + 60) +
                      ",\"ip\":\"192.168.1.5\",\"mac\":\"02:00:00:00:00:05\",\"percent\":80,\"direction\":\"down\","
                      "\"used\":8192,\"quota\":10240" + span,
                  "{\"version\":1,\"event\":\"over-quota\",\"time\":" + std::to_string(t0 + 70) +
                      ",\"ip\":\"192.168.1.5\",\"mac\":\"02:00:00:00:00:05\"" + span}));
    EXPECT_EQ(hook.types(), std::vector<std::string>(3, "application/json"));
    EXPECT_EQ(d.notifiers()[0]->failed(), 0u);
}

TEST_F(Notify, AFailingWebhookIsTriedAgainAndLogged) {
    receiver hook(500);
    const int64_t t0 = tz::at("2024-06-14 09:00 +0000");
    host::clock_set(t0);
    bwd::daemon& d = start(config(webhook_rules(hook.url(), 2)));
    upload("192.168.1.5", "02:00:00:00:00:05", 100);
    download("192.168.1.5", 8 * 1024);
    at(t0 + 60);
    d.notifiers()[0]->drain();
    EXPECT_EQ(hook.bodies().size(), 4u) << "the new device and the warning, twice each";
    EXPECT_EQ(d.notifiers()[0]->failed(), 2u);
    at(t0 + 120);
    bool logged = false;
    for (const auto& l : log.lines)
        logged = logged || l.text == "notify: webhook " + hook.url() + " (warning): answered 500 (2 attempts)";
    EXPECT_TRUE(logged) << log.text();
    EXPECT_EQ(d.current()->notices_failed, 2u) << "counted for the metrics";
}

TEST_F(Notify, AHangingWebhookHoldsUpNoSample) {
    receiver hook(200, true);
    const int64_t t0 = tz::at("2024-06-14 09:00 +0000");
    host::clock_set(t0);
    bwd::daemon& d = start(config(webhook_rules(hook.url())));
    upload("192.168.1.5", "02:00:00:00:00:05", 100);
    download("192.168.1.5", 8 * 1024);
    at(t0 + 60);
    hook.wait_for(1);  // the first POST is in the receiver's hands, unanswered
    download("192.168.1.5", 500);
    at(t0 + 120);
    EXPECT_EQ(usage_of(d.current_period()->id, "192.168.1.5").down_bytes, 8u * 1024 + 500)
        << "samples went on while the POST waited";
    hook.release();
    d.notifiers()[0]->drain();
    EXPECT_EQ(d.notifiers()[0]->failed(), 0u);
}

}  // namespace
