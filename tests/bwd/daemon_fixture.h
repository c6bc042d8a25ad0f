// The daemon's core on the user-space kernel: the module loaded for each
// test, traffic through the forward chain, the platform's clock as the
// daemon's clock, and a real database file in a scratch directory.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "module/host/host.h"
#include "scratch.h"
#include "tools/bwd/config.h"
#include "tools/bwd/daemon.h"
#include "tools/bwd/log.h"
#include "tools/store/store.h"
#include "tools/manager/host/host_transport.h"
#include "tz.h"

namespace bwtest {

struct DaemonTest : testing::Test {
    void SetUp() override {
        tz::set("UTC");
        host::reset();
        ASSERT_EQ(host::module_load(), 0);
        loaded = true;
    }
    void TearDown() override {
        daemon.reset();
        if (loaded) host::module_unload();
        EXPECT_EQ(host::slab_live(), 0u);
    }

    // lan 192.168.1.0/24, interval 60, and the TOML given after it.
    static bwd::config config(const std::string& rest) {
        return bwd::parse_config("lan = \"192.168.1.0/24\"\ninterval = 60\n" + rest, "test.toml");
    }

    // Home 192.168.1.0/24 and guest 192.168.2.0/24, whose default is 10 KiB
    // down with the action given (TOML's words, none: notify); interval 60
    // and the TOML given after it.
    static bwd::config home_and_guest(const std::string& guest_action = "", const std::string& rest = "") {
        return bwd::parse_config("interval = 60\n[[network]]\nname = \"home\"\ncidr = \"192.168.1.0/24\"\n"
                                 "[[network]]\nname = \"guest\"\ncidr = \"192.168.2.0/24\"\nup = \"none\"\n"
                                 "down = \"10K\"\n" +
                                     (guest_action.empty() ? "" : "action = \"" + guest_action + "\"\n") + rest,
                                 "networks.toml");
    }

    // The daemon's surroundings: the platform's netlink and clock, the
    // scratch database and the captured log.
    bwd::environment environment() {
        bwd::environment env;
        std::optional<size_t> rcvbuf;
        if (receive_buffer != 0) rcvbuf = receive_buffer;
        env.open_netlink = [rcvbuf] { return manager::open_host_netlink(rcvbuf); };
        env.now = [] { return host::clock_now(); };
        env.database_path = dir.file("usage.db");
        env.log = &log;
        return env;
    }

    bwd::daemon& start(const bwd::config& c) {
        daemon = std::make_unique<bwd::daemon>(c, environment());
        daemon->start();
        return *daemon;
    }

    // What a reader of the database sees.
    std::unique_ptr<bwd::store> reader() {
        return std::make_unique<bwd::store>(dir.file("usage.db"), bwd::store::mode::read_only);
    }
    bwd::usage_row usage_of(int64_t period, const std::string& ip) {
        for (const auto& u : reader()->usage(period))
            if (u.ip == ip) return u;
        return {};
    }
    std::vector<bwd::event_row> events_of(const std::string& ip, bwd::event_kind kind) {
        std::vector<bwd::event_row> out;
        for (const auto& e : reader()->events())
            if (e.ip == ip && e.kind == kind) out.push_back(e);
        return out;
    }

    // Exactly `bytes` in packets of at most 1000 (each at least 20).
    static void upload(const std::string& ip, const std::string& mac, uint64_t bytes) {
        for (; bytes > 0;) {
            uint16_t n = uint16_t(bytes >= 1020 ? 1000 : bytes);
            host::forward(host::ipv4_frame(ip, "198.51.100.1", n, mac));
            bytes -= n;
        }
    }
    static void download(const std::string& ip, uint64_t bytes) {
        for (; bytes > 0;) {
            uint16_t n = uint16_t(bytes >= 1020 ? 1000 : bytes);
            host::forward(host::ipv4_frame("198.51.100.1", ip, n, "02:aa:00:00:00:01"));
            bytes -= n;
        }
    }

    // The loop's work at the platform's clock set to t.
    void at(int64_t t) {
        host::clock_set(t);
        daemon->handle_events();
        daemon->tick();
    }

    scratch_dir dir;
    bwd::memory_logger log;
    size_t receive_buffer = 0;
    bool loaded = false;
    std::unique_ptr<bwd::daemon> daemon;
};

}  // namespace bwtest
