#include "tools/bwsim/simulated_daemon.h"

#include <cstdlib>
#include <filesystem>

#include "module/host/host.h"
#include "tools/text/arguments.h"
#include "tools/text/json_writer.h"
#include "tools/manager/error.h"
#include "tools/manager/host/host_transport.h"

namespace bwsim {

simulated_daemon::~simulated_daemon() {
    daemon_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

void simulated_daemon::start(const std::string& config_path) {
    if (daemon_) throw bwctl::usage_error("the daemon is running already");
    bwd::config cfg = bwd::load_config(config_path);
    if (dir_.empty()) {
        char tmpl[] = "/tmp/bwsim-bwd-XXXXXX";
        if (!mkdtemp(tmpl)) throw manager::error(errno, "cannot make a directory for the database");
        dir_ = tmpl;
        database_ = dir_ + "/" + bwd::kDatabaseName;
    }
    bwd::environment env;
    env.open_netlink = [] { return manager::open_host_netlink(); };
    env.now = [] { return host::clock_now(); };
    env.database_path = database_;
    env.log = &log_;
    auto d = std::make_unique<bwd::daemon>(cfg, env);
    d->start();
    daemon_ = std::move(d);
}

void simulated_daemon::reload(const std::string& config_path) {
    if (!daemon_) throw bwctl::usage_error("the daemon is not running");
    daemon_->reload(bwd::load_config(config_path));
}

void simulated_daemon::stop() {
    if (!daemon_) throw bwctl::usage_error("the daemon is not running");
    daemon_->stop();
    daemon_.reset();
}

void simulated_daemon::kill() {
    if (!daemon_) throw bwctl::usage_error("the daemon is not running");
    daemon_.reset();
}

void simulated_daemon::poll(std::ostream& out, const bwctl::output_style& style) {
    if (daemon_) {
        daemon_->handle_events();
        daemon_->tick();
    }
    for (const auto& l : log_.lines) {
        if (l.level == bwd::priority::debug) continue;
        if (style.json) {
            bwctl::json_writer j(style.pretty);
            j.begin_object().field("bwd", l.text).field("priority", int(l.level)).end_object();
            out << j.text() << '\n';
        } else {
            out << "bwd: " << l.text << '\n';
        }
    }
    log_.lines.clear();
}

}  // namespace bwsim
