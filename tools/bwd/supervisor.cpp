#include "tools/bwd/supervisor.h"

#include <systemd/sd-daemon.h>

#include <ctime>
#include <string>

namespace bwd {
namespace {

int64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

supervisor::supervisor() {
    uint64_t usec = 0;
    // The manager's timeout is WatchdogSec; pinging at half of it leaves
    // room for a slow database commit.
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) ping_every_ms_ = int64_t(usec / 2000);
    if (ping_every_ms_ == 0) ping_every_ms_ = 1;
}

void supervisor::ready(std::string_view status) {
    std::string message = "READY=1\nSTATUS=" + std::string(status);
    sd_notify(0, message.c_str());
    last_ping_ms_ = monotonic_ms();
}

void supervisor::reloading() { sd_notify(0, "RELOADING=1"); }

void supervisor::stopping() { sd_notify(0, "STOPPING=1"); }

void supervisor::ping() {
    if (ping_every_ms_ < 0) return;
    const int64_t now = monotonic_ms();
    if (now - last_ping_ms_ < ping_every_ms_ / 2) return;
    sd_notify(0, "WATCHDOG=1");
    last_ping_ms_ = now;
}

}  // namespace bwd
