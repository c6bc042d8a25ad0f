#include "tools/bwd/services.h"

namespace bwd {

services::services(daemon& d, logger& log, std::unique_ptr<enforce::nft_runner> nft,
                   enforce::netlink_opener open_netlink)
    : daemon_(d), log_(log) {
    if (nft) {
        enforcement_ = std::make_unique<enforcement>(d, std::move(nft), log, std::move(open_netlink));
        d.add_observer(enforcement_.get());
    }
    // After the enforcement, so that a snapshot tells how the table stands.
    publisher_ = std::make_unique<usage_publisher>(d, board_, enforcement_.get());
    d.add_observer(publisher_.get());
    d.add_observer(this);
}

services::~services() {
    shutdown();
    daemon_.remove_observer(this);
    daemon_.remove_observer(publisher_.get());
    if (enforcement_) daemon_.remove_observer(enforcement_.get());
}

void services::begin() {
    publisher_->publish();
    open_listener();
}

void services::open_listener() {
    const config& c = daemon_.configuration();
    if (server_ && (listening_ != c.http_listen || token_ != c.http_token)) {
        server_.reset();  // stops it
        log_.notice("http: stopped listening on " + http::format_listen(*listening_));
    }
    listening_ = c.http_listen;
    token_ = c.http_token;
    if (!c.http_listen) return;
    if (!history_) history_ = std::make_unique<history_reader>(daemon_.database_path());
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

void services::sampled(int64_t) {
    // A listener that could not bind tries again.
    if (listening_ && (!server_ || !server_->running())) open_listener();
}

void services::reconfigured(const config&) { open_listener(); }

void services::shutdown() {
    server_.reset();
    if (enforcement_ && !shut_down_) enforcement_->shutdown();
    shut_down_ = true;
}

}  // namespace bwd
