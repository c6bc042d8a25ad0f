// A scenario run on the loaded module: each line is a bwctl command line
// (without the word bwctl) or one of bwsim's verbs; the events the module
// multicasts are printed after every line, as bwctl monitor prints them.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <string_view>

#include "tools/text/printers.h"
#include "tools/bwsim/simulated_daemon.h"
#include "tools/manager/session.h"

namespace bwsim {

struct options {
    bwctl::output_style style;
    bool echo = true;  // text output repeats each line after "> "
};

class scenario {
public:
    // Subscribes to the module's events; the module must be loaded.
    scenario(const options& opts, std::ostream& out, std::ostream& err, std::string base_dir);

    // Runs the lines of `in` up to the first that fails; `name` is how
    // messages call the scenario.  Returns the exit status of that line, or 0.
    int run(std::istream& in, const std::string& name);

    // Prints what the event subscription holds, then lets the daemon (when
    // one runs) catch up and prints its log.
    void print_events();

private:
    void print_queued_events();
    int run_line(std::string_view line, const std::string& where);

    options opts_;
    std::ostream& out_;
    std::ostream& err_;
    std::string base_dir_;
    manager::session events_;
    simulated_daemon daemon_;
};

}  // namespace bwsim
