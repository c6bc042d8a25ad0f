// bwd: the bandwidth module's manager daemon.
#include <ctime>
#include <iostream>
#include <string>

#include "tools/bwd/config.h"
#include "tools/bwd/daemon.h"
#include "tools/bwd/loop.h"
#include "tools/bwd/services.h"
#include "tools/bwd/supervisor.h"
#include "tools/manager/daemon_lock.h"
#include "tools/manager/error.h"
#include "tools/manager/kernel_transport.h"
#include "tools/offload/flowtables.h"
#include "tools/version.h"

namespace {

constexpr char kUsage[] =
    "Usage: bwd [-c FILE] [--check-config] [--debug]\n"
    "The bandwidth module's manager: applies the configuration to the module,\n"
    "records its events and keeps each client's usage per period in a database.\n"
    "\n"
    "Options:\n"
    "  -c, --config FILE   the configuration (default /etc/bandwidth/bwd.toml)\n"
    "  --check-config      check the configuration and exit; the module is not touched\n"
    "  --debug             log debug lines too\n"
    "  -h, --help          this help\n"
    "  -V, --version       the version\n"
    "\n"
    "SIGHUP re-reads the configuration; SIGTERM commits the usage and exits,\n"
    "leaving the module counting.  See bwd(8) and bwd.toml(5).\n";

int usage_error(const std::string& what) {
    std::cerr << "bwd: " << what << "\nTry 'bwd --help'.\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string path = bwd::kDefaultConfigPath;
    bool check = false, debug = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-c" || a == "--config") {
            if (++i == argc) return usage_error(a + " needs a file");
            path = argv[i];
        } else if (a.starts_with("--config=")) {
            path = a.substr(9);
        } else if (a == "--check-config") {
            check = true;
        } else if (a == "--debug") {
            debug = true;
        } else if (a == "-h" || a == "--help") {
            std::cout << kUsage;
            return 0;
        } else if (a == "--version" || a == "-V") {
            std::cout << "bwd " BW_VERSION "\n";
            return 0;
        } else {
            return usage_error("unknown argument \"" + a + "\"");
        }
    }
    bwd::config cfg;
    try {
        cfg = bwd::load_config(path);
    } catch (const bwd::config_error& e) {
        std::cerr << "bwd: " << e.what() << "\n";
        return 1;
    }
    if (check) {
        for (const auto& w : cfg.warnings) std::cerr << "bwd: " << w << "\n";
        std::cout << path << ": ok: lan " << manager::format_ipv4(cfg.network) << " mask "
                  << manager::format_ipv4(cfg.mask);
        // Several networks: each by its name, the first being the lan above.
        if (cfg.networks.size() > 1)
            for (const auto& n : cfg.networks)
                std::cout << (&n == &cfg.networks.front() ? " (networks " : ", ") << n.name << " "
                          << manager::format_subnet(n.net) << (&n == &cfg.networks.back() ? ")" : "");
        std::cout << ", " << cfg.rules.size() << (cfg.rules.size() == 1 ? " rule" : " rules") << ", period "
                  << bwd::describe(cfg.period) << ", interval " << cfg.interval << " s, state in " << cfg.state_dir
                  << "\n";
        // What offloading in the ruleset means for counts and holds.
        offload::flowtable_listing flowtables = offload::read_flowtables();
        if (!flowtables.error.empty()) std::cerr << "bwd: note: cannot list the flowtables: " << flowtables.error << "\n";
        for (const auto& f : flowtables.flowtables)
            std::cout << path << ": " << offload::describe(f) << ": " << offload::consequence(f) << "\n";
        return 0;
    }
    bwd::block_signals();
    bwd::stream_logger log(std::cerr, debug, bwd::stderr_is_journal());
    // One daemon per machine; bwctl reads the lock to tell that one runs.
    std::unique_ptr<manager::daemon_lock> lock;
    try {
        lock = std::make_unique<manager::daemon_lock>(manager::kDaemonLockPath);
    } catch (const manager::error& e) {
        if (e.code() == EAGAIN) {
            log.error(std::string("cannot start: ") + e.what());
            return 1;
        }
        log.warning(std::string("no lock: ") + e.what() + "; bwctl cannot tell that bwd runs");
    }
    bwd::supervisor manager;
    if (cfg.rules.empty()) log.notice(bwd::no_rules_note(path));
    bwd::environment env;
    // Room for a burst of events (each costs some 4 KiB of the queue); a
    // queue that still overflows is read back.
    env.open_netlink = [] { return manager::open_kernel_netlink(size_t(1) << 20); };
    env.now = [] { return int64_t(std::time(nullptr)); };
    env.log = &log;
    bwd::daemon d(cfg, env);
    bwd::services extras(d, log, bwd::enforce::open_libnftables(), env.open_netlink);
    try {
        d.start();
    } catch (const manager::error& e) {
        std::string hint = e.code() == ENOENT ? " (load it first: modprobe bandwidth)" : "";
        log.error(std::string("cannot start: ") + e.what() + hint);
        return 1;
    } catch (const std::exception& e) {
        log.error(std::string("cannot start: ") + e.what());
        return 1;
    }
    extras.begin();
    log.notice("bwd " BW_VERSION " running: " + path);
    manager.ready("running: " + path);
    int status = bwd::run_loop(d, path, log, manager, {extras.ruleset_fd(), [&extras] { extras.ruleset_changed(); }});
    extras.shutdown();
    return status;
}
