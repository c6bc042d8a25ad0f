// What bwd tells the service manager that started it (systemd's
// Type=notify): ready once the module is set up, reloading and stopping,
// and the watchdog's pings from the event loop.  Outside systemd
// (NOTIFY_SOCKET unset) every call does nothing.
#pragma once

#include <cstdint>
#include <string_view>

namespace bwd {

class supervisor {
public:
    supervisor();

    void ready(std::string_view status);
    void reloading();
    void stopping();

    // Milliseconds the event loop may sleep before the next ping is due;
    // -1 when no watchdog is asked for.
    int64_t ping_within_ms() const { return ping_every_ms_; }
    // Pings the watchdog when half its ping interval has passed since the
    // last ping (the loop wakes for events far more often than needed).
    void ping();

private:
    int64_t ping_every_ms_ = -1;
    int64_t last_ping_ms_ = 0;
};

}  // namespace bwd
