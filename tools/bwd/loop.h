// The daemon's one event loop on the running system: poll(2) on the event
// socket and a signalfd, with a timeout up to the core's next deadline.
// SIGHUP re-reads the configuration file (a bad file is logged and the
// running configuration kept), SIGTERM and SIGINT stop.
#pragma once

#include <functional>
#include <string>

#include "tools/bwd/daemon.h"
#include "tools/bwd/supervisor.h"

namespace bwd {

// Blocks SIGHUP, SIGTERM and SIGINT for the calling thread (before any
// other thread starts) so that only the loop's signalfd receives them.
void block_signals();

// One more descriptor the loop waits on, and what to do when it is
// readable (nftables' notifications); fd -1 for none.
struct watched_fd {
    int fd = -1;
    std::function<void()> ready;
};

// Runs until SIGTERM or SIGINT, telling `manager` of reloads and the stop
// and pinging its watchdog; returns the exit status.
int run_loop(daemon& d, const std::string& config_path, logger& log, supervisor& manager, watched_fd extra = {});

}  // namespace bwd
