// bwctl top: who is using the line now.  The status file is read every
// --interval seconds and each client's rate is what its counters grew by
// since the read before; clients are sorted by it.  On a terminal the view
// refreshes until q is pressed; otherwise one snapshot of one interval.
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "tools/bwctl/client_names.h"
#include "tools/bwctl/command.h"
#include "tools/manager/quote.h"
#include "tools/manager/status.h"
#include "tools/text/arguments.h"

namespace bwctl {
namespace {

volatile std::sig_atomic_t interrupted = 0;
void on_interrupt(int) { interrupted = 1; }

struct reading {
    std::vector<manager::status_entry> entries;
    std::chrono::steady_clock::time_point at;
};

reading read_once(const invocation& inv) {
    return {manager::read_status(*inv.env.open_status(inv.status_path),
                                 manager::escaped(inv.status_path, manager::kQuotedPath)),
            std::chrono::steady_clock::now()};
}

std::string rate_text(double bytes_per_second) { return format_bytes(uint64_t(bytes_per_second + 0.5)) + "/s"; }

// The table of `now`, rates against `before`.
std::string view(const reading& before, const reading& now, const manager::host_names* names, int64_t interval) {
    const double dt = std::max(1e-3, std::chrono::duration<double>(now.at - before.at).count());
    std::map<uint32_t, const manager::status_entry*> was;
    for (const auto& e : before.entries) was[e.ip.value()] = &e;
    struct row {
        const manager::status_entry* e;
        double down, up;
    };
    std::vector<row> rows;
    for (const auto& e : now.entries) {
        auto w = was.find(e.ip.value());
        // A counter that went down was reset: it counts again from zero.
        auto grew = [&](uint64_t n, uint64_t o) { return double(n >= o ? n - o : n) / dt; };
        rows.push_back({&e, w == was.end() ? 0.0 : grew(e.down_bytes, w->second->down_bytes),
                        w == was.end() ? 0.0 : grew(e.up_bytes, w->second->up_bytes)});
    }
    std::stable_sort(rows.begin(), rows.end(), [](const row& a, const row& b) {
        if (a.down + a.up != b.down + b.up) return a.down + a.up > b.down + b.up;
        return a.e->ip.value() < b.e->ip.value();
    });
    double total_down = 0, total_up = 0;
    for (const auto& r : rows) total_down += r.down, total_up += r.up;
    std::vector<std::vector<std::string>> table{{"ADDRESS", "MAC", "DOWN/S", "UP/S", "DOWNLOAD", "UPLOAD", "STATE"}};
    for (const auto& r : rows)
        table.push_back({manager::format_ipv4(r.e->ip), manager::format_mac(r.e->mac), rate_text(r.down),
                         rate_text(r.up), format_bytes(r.e->down_bytes), format_bytes(r.e->up_bytes),
                         r.e->over_quota() ? "over-quota" : "ok"});
    if (names) {
        table[0].insert(table[0].begin(), "HOST");
        for (size_t i = 0; i < rows.size(); ++i) {
            std::string h = names->lookup(rows[i].e->ip, rows[i].e->mac);
            table[i + 1].insert(table[i + 1].begin(), h.empty() ? "-" : h);
        }
    }
    std::ostringstream s;
    s << rows.size() << (rows.size() == 1 ? " client" : " clients") << ", " << rate_text(total_down) << " down, "
      << rate_text(total_up) << " up; every " << interval << " s\n";
    const size_t c = names ? 3 : 2;
    print_table(s, table, {c, c + 1, c + 2, c + 3});
    return s.str();
}

// The terminal in single keys without echo for as long as it lives.
class raw_terminal {
public:
    raw_terminal() {
        ::tcgetattr(0, &saved_);
        termios raw = saved_;
        raw.c_lflag &= tcflag_t(~(ICANON | ECHO));
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        ::tcsetattr(0, TCSANOW, &raw);
    }
    ~raw_terminal() { ::tcsetattr(0, TCSANOW, &saved_); }

private:
    termios saved_{};
};

}  // namespace

int top_main(const invocation& inv, std::span<const std::string> args) {
    int64_t interval = 2;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string value;
        if (args[i] == "--interval") {
            if (i + 1 == args.size()) throw usage_error("--interval needs a number of seconds");
            value = args[++i];
        } else if (args[i].starts_with("--interval=")) {
            value = args[i].substr(11);
        } else {
            throw usage_error("unexpected argument \"" + args[i] + "\"");
        }
        interval = int64_t(parse_count("--interval", value));
        if (interval < 1 || interval > 60) throw usage_error("--interval must be 1 to 60 seconds, not " + value);
    }
    auto names = client_names(inv);
    reading before = read_once(inv);
    const bool live = inv.env.out == &std::cout && ::isatty(1) && ::isatty(0);
    if (!live) {
        std::this_thread::sleep_for(std::chrono::seconds(interval));
        inv.out() << view(before, read_once(inv), names.get(), interval);
        return exit_ok;
    }
    raw_terminal term;
    interrupted = 0;
    struct sigaction sa {}, old_int{}, old_term{};
    sa.sa_handler = on_interrupt;
    ::sigaction(SIGINT, &sa, &old_int);
    ::sigaction(SIGTERM, &sa, &old_term);
    auto next = before.at + std::chrono::seconds(interval);
    bool quit = false;
    while (!quit && !interrupted) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
        pollfd p{0, POLLIN, 0};
        if (left.count() > 0 && ::poll(&p, 1, int(left.count())) > 0) {
            char key = 0;
            if (::read(0, &key, 1) == 1 && (key == 'q' || key == 'Q')) quit = true;
            continue;
        }
        if (std::chrono::steady_clock::now() < next) continue;
        reading now = read_once(inv);
        // Home and clear, then the view; "q quits" last, where the eye ends.
        inv.out() << "\x1b[H\x1b[2J" << view(before, now, names.get(), interval) << "q quits\n" << std::flush;
        before = std::move(now);
        next = before.at + std::chrono::seconds(interval);
    }
    ::sigaction(SIGINT, &old_int, nullptr);
    ::sigaction(SIGTERM, &old_term, nullptr);
    return exit_ok;
}

}  // namespace bwctl
