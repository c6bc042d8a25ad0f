#include "tools/bwd/services.h"

#include "tools/bwd/usage_publisher.h"

namespace bwd {

services::services(daemon& d, logger& log, std::unique_ptr<enforce::nft_runner> nft,
                   enforce::netlink_opener open_netlink)
    : daemon_(d), log_(log) {
    if (nft) enforcement_ = std::make_unique<enforcement>(std::move(nft), log, std::move(open_netlink));
    d.add_observer(this);
}

services::~services() {
    shutdown();
    daemon_.remove_observer(this);
}

void services::begin() {
    history_ = std::make_unique<history_reader>(daemon_.database_path());
    if (auto now = daemon_.current()) publish(*now);
    open_listener(daemon_.configuration());
}

void services::publish(const snapshot& now) {
    offload_view offload;
    if (enforcement_) {
        for (const auto& f : enforcement_->offload().flowtables())
            offload.flowtables.push_back({f.family, f.table, f.name, f.hardware, f.counter,
                                          offload::describe(f) + ": " + offload::consequence(f) + "."});
        offload.offloaded_bytes = enforcement_->offloaded_bytes();
    }
    publish_usage(board_, now, enforcement_ != nullptr, !enforcement_ || enforcement_->in_step(), std::move(offload));
}

void services::stepped(const std::shared_ptr<const snapshot>& now, const step& s) {
    if (enforcement_) enforcement_->stepped(*now, s);
    publish(*now);
    // A listener that could not bind tries again.
    const bool retry = s.what == step::kind::sampled && listening_ && (!server_ || !server_->running());
    if (s.what == step::kind::reconfigured || retry) open_listener(*now->cfg);
}

void services::ruleset_changed() {
    if (!enforcement_) return;
    auto now = daemon_.current();
    enforcement_->ruleset_changed(now.get());
    if (now) publish(*now);
}

void services::open_listener(const config& c) {
    if (server_ && (listening_ != c.http_listen || token_ != c.http_token)) {
        server_.reset();  // stops it
        log_.notice("http: stopped listening on " + http::format_listen(*listening_));
    }
    listening_ = c.http_listen;
    token_ = c.http_token;
    if (!c.http_listen) return;
    if (!server_) {
        try {
            server_ = std::make_unique<http::server>(http::server_options{*c.http_listen, c.http_token}, board_,
                                                     history_.get(), [this](const std::string& m) { log_.error(m); });
        } catch (const http::listen_error& e) {
            log_.error(std::string("http: ") + e.what());
            listening_.reset();
            return;
        }
    }
    if (!server_->running() && server_->start())
        log_.notice("http: listening on " + http::format_listen({c.http_listen->host, server_->port()}) +
                    " (/ and /metrics)" + (c.http_token.empty() ? "" : ", token required"));
}

void services::shutdown() {
    server_.reset();
    if (enforcement_ && !shut_down_) enforcement_->shutdown(daemon_.configuration().remove_table_on_exit);
    shut_down_ = true;
}

}  // namespace bwd
