#include "tools/bwsim/scenario.h"

#include <sstream>

#include "tools/text/arguments.h"
#include "module/host/host.h"
#include "tools/bwctl/cli.h"
#include "tools/bwctl/rule_file.h"
#include "tools/bwsim/verbs.h"
#include "tools/manager/host/host_transport.h"

namespace bwsim {
namespace {

std::string_view trim(std::string_view s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Each line of `text` prefixed with `where`.
void print_prefixed(std::ostream& err, const std::string& where, const std::string& text) {
    std::istringstream lines(text);
    for (std::string l; std::getline(lines, l);) err << where << ": " << l << '\n';
}

// Events are printed after each line, however many its traffic raised: the
// event socket has room for a long capture's worth.
constexpr size_t kEventBuffer = size_t(64) << 20;

}  // namespace

scenario::scenario(const options& opts, std::ostream& out, std::ostream& err, std::string base_dir)
    : opts_(opts), out_(out), err_(err), base_dir_(std::move(base_dir)), events_(manager::open_host_netlink(kEventBuffer)) {
    events_.subscribe();
}

void scenario::print_events() {
    // The module's events, then the daemon's steps, then what those steps
    // made the module send.
    print_queued_events();
    try {
        daemon_.poll(out_, opts_.style);
    } catch (const std::exception& e) {
        err_ << "bwd: " << e.what() << '\n';
    }
    print_queued_events();
}

void scenario::print_queued_events() {
    for (;;) {
        try {
            auto ev = events_.next_event();
            if (!ev) return;
            bwctl::print_event(out_, opts_.style, *ev);
        } catch (const manager::events_lost& e) {
            err_ << "bwsim: " << e.what() << '\n';
        }
    }
}

int scenario::run(std::istream& in, const std::string& name) {
    size_t number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        int status = run_line(line, name + ":" + std::to_string(number));
        print_events();
        if (status != bwctl::exit_ok) return status;
    }
    return bwctl::exit_ok;
}

int scenario::run_line(std::string_view raw, const std::string& where) {
    std::string_view line = trim(raw);
    if (line.empty() || line[0] == '#') return bwctl::exit_ok;
    if (opts_.echo && !opts_.style.json) out_ << "> " << line << '\n';

    size_t verb_end = line.find_first_of(" \t");
    std::string_view name = line.substr(0, verb_end);
    if (verb_handler verb = find_verb(name)) {
        // The raw text after the verb and one blank, for write.
        std::string_view rest = verb_end == std::string_view::npos ? "" : raw.substr(raw.find(name) + name.size() + 1);
        std::vector<std::string> words = bwctl::split_words(line.substr(name.size()));
        try {
            verb(verb_context{opts_.style, out_, base_dir_, &daemon_}, words, rest);
            return bwctl::exit_ok;
        } catch (const bwctl::usage_error& e) {
            err_ << where << ": " << name << ": " << e.what() << '\n';
            return bwctl::exit_usage;
        } catch (const std::exception& e) {
            err_ << where << ": " << name << ": " << e.what() << '\n';
            return bwctl::exit_failure;
        }
    }

    std::vector<std::string> words = bwctl::split_words(line);
    std::ostringstream messages;
    bwctl::environment env;
    env.open_netlink = [] { return manager::open_host_netlink(); };
    env.open_status = [](const std::string& path) { return manager::open_host_status(path); };
    env.status_path = manager::kHostStatusName;
    env.base_dir = base_dir_;
    env.usage_database = daemon_.database();
    env.now = [] { return host::clock_now(); };
    env.json = opts_.style.json;
    env.pretty = opts_.style.pretty;
    env.monitor_available = false;
    std::istringstream no_input;
    env.in = &no_input;
    env.out = &out_;
    env.err = &messages;
    int status = bwctl::run(words, env);
    print_prefixed(err_, where, messages.str());
    return status;
}

}  // namespace bwsim
