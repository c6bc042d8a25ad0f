// What the daemon does beyond its database: holds clients over quota in
// nftables and serves /metrics and the status page.  It is the daemon's
// observer and hands each snapshot on, to the enforcement first, so that
// the published page tells how the table stands; a failure of either is
// logged and retried at the next sample, and never stops counting.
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

    void stepped(const std::shared_ptr<const snapshot>& now, const step& s) override;

    // nftables' notifications of ruleset changes, for the loop to wait on
    // (-1: none), and what to do when they come.
    int ruleset_fd() const { return enforcement_ ? enforcement_->ruleset_fd() : -1; }
    void ruleset_changed();

    const http::view_board& board() const { return board_; }
    // The listener's port; 0 while none listens.
    int http_port() const { return server_ && server_->running() ? server_->port() : 0; }

private:
    void open_listener(const config& c);
    void publish(const snapshot& now);

    daemon& daemon_;
    logger& log_;
    http::view_board board_;
    std::unique_ptr<enforcement> enforcement_;
    std::unique_ptr<history_reader> history_;
    std::unique_ptr<http::server> server_;
    std::optional<http::listen_address> listening_;
    std::string token_;
    bool shut_down_ = false;
};

}  // namespace bwd
