// What the daemon does beyond its database: holds clients over quota in
// nftables, names clients, and serves /metrics and the status page.  Each
// is an observer of the daemon; a failure of any is logged and retried at
// the next sample, and never stops counting.
//
//   daemon d(cfg, env);
//   services s(d, log, enforce::open_libnftables());
//   d.start();
//   s.begin();
//   ... the loop ...
//   s.shutdown();
#pragma once

#include <memory>
#include <optional>

#include "tools/bwd/daemon.h"
#include "tools/bwd/enforce/nft.h"
#include "tools/bwd/enforcement.h"
#include "tools/bwd/history_reader.h"
#include "tools/bwd/http/server.h"
#include "tools/bwd/http/view.h"
#include "tools/bwd/usage_publisher.h"

namespace bwd {

class services : public observer {
public:
    // nft: the runner for the daemon's table; null for no enforcement (the
    // user-space kernel has no nftables to hold anyone with).
    // open_netlink: the module's commands for the bytes of flowtables' fast
    // paths; null leaves them uncounted.
    services(daemon& d, logger& log, std::unique_ptr<enforce::nft_runner> nft,
             enforce::netlink_opener open_netlink = nullptr);
    ~services() override;

    // After daemon::start(): the first snapshot, and the listener when the
    // configuration asks for one.
    void begin();
    // The daemon stops: the listener closes; the table stays (or goes, as
    // configured).
    void shutdown();

    void sampled(int64_t time) override;
    void reconfigured(const config& next) override;

    const http::view_board& board() const { return board_; }
    // The listener's port; 0 while none listens.
    int http_port() const { return server_ && server_->running() ? server_->port() : 0; }
    const enforcement* enforcer() const { return enforcement_.get(); }
    const usage_publisher& publisher() const { return *publisher_; }

private:
    void open_listener();

    daemon& daemon_;
    logger& log_;
    http::view_board board_;
    std::unique_ptr<enforcement> enforcement_;
    std::unique_ptr<usage_publisher> publisher_;
    std::unique_ptr<history_reader> history_;
    std::unique_ptr<http::server> server_;
    std::optional<http::listen_address> listening_;
    std::string token_;
    bool shut_down_ = false;
};

}  // namespace bwd
