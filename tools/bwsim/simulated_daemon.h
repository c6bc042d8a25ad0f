// bwd's core inside a bwsim scenario: on the user-space kernel, on the
// platform's clock, with its database in a directory of its own for the
// run.  After every scenario line it does what the daemon's loop would
// have done by then (events, samples, rollovers) and its log is printed.
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "tools/text/printers.h"
#include "tools/bwd/daemon.h"
#include "tools/bwd/log.h"

namespace bwsim {

class simulated_daemon {
public:
    simulated_daemon() = default;
    ~simulated_daemon();

    // daemon start FILE | reload FILE | stop | kill
    void start(const std::string& config_path);
    void reload(const std::string& config_path);
    void stop();  // SIGTERM: a last commit
    void kill();  // SIGKILL: nothing more is written

    // The loop's work up to the platform's clock; the log lines since the
    // last call are printed.
    void poll(std::ostream& out, const bwctl::output_style& style);

    // Where the database lives for this run; empty before the first start.
    const std::string& database() const { return database_; }

private:
    bwd::memory_logger log_;
    std::unique_ptr<bwd::daemon> daemon_;
    std::string dir_;
    std::string database_;
};

}  // namespace bwsim
