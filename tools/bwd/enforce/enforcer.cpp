#include "tools/bwd/enforce/enforcer.h"

namespace bwd::enforce {
namespace {

std::vector<held_client> values(const std::map<enforcer::held_key, held_client>& m) {
    std::vector<held_client> v;
    for (const auto& [k, h] : m) v.push_back(h);
    return v;
}

}  // namespace

enforcer::held_key enforcer::key_of(const held_client& c) {
    if (c.ip.value() != 0) return {c.ip, {}};
    return {c.ip, c.mac.value_or(manager::mac_address{})};
}

enforcer::enforcer(std::unique_ptr<nft_runner> nft, log_sink log) : nft_(std::move(nft)), log_(std::move(log)) {}

void enforcer::reset(const table_layout& layout, const std::vector<held_client>& clients) {
    layout_ = layout;
    held_.clear();
    for (const auto& c : clients) held_[key_of(c)] = c;
    applied_.reset();
    replace();
}

void enforcer::hold(const held_client& client) {
    held_[key_of(client)] = client;
    apply();
}

void enforcer::release(const manager::ipv4& ip) {
    if (held_.erase({ip, {}})) apply();
}

void enforcer::release_device(const manager::mac_address& mac) {
    if (held_.erase({manager::ipv4{}, mac})) apply();
}

void enforcer::release_all() {
    held_.clear();
    apply();
}

bool enforcer::retry() { return applied_ || replace(); }

void enforcer::apply() {
    if (!applied_) {
        // Out of step: only a whole table sets it right.
        replace();
        return;
    }
    set_contents want = contents_for(layout_, values(held_));
    std::string script = update_script(layout_, *applied_, want);
    if (script.empty()) return;
    nft_result r = nft_->run(script);
    if (r.ok) {
        applied_ = std::move(want);
        return;
    }
    failed("cannot update the sets of table inet " + layout_.table, r);
    applied_.reset();
    replace();
}

bool enforcer::replace() {
    set_contents want = contents_for(layout_, values(held_));
    nft_result r = nft_->run(replace_script(layout_, want));
    if (!r.ok) {
        failed("cannot lay out table inet " + layout_.table, r);
        return false;
    }
    if (!last_error_.empty())
        log_(log_level::info, "nftables: table inet " + layout_.table + " is in place again");
    last_error_.clear();
    applied_ = std::move(want);
    return true;
}

void enforcer::failed(const std::string& what, const nft_result& r) {
    std::string message = "nftables: " + what + ": " + r.error + "; counting goes on, enforcement will be retried";
    // The same failure at every retry is said once.
    if (message == last_error_) return;
    last_error_ = message;
    log_(log_level::error, message);
}

void enforcer::shutdown(bool remove_table) {
    if (remove_table) remove();
}

void enforcer::remove() {
    held_.clear();
    applied_.reset();
    last_error_.clear();
    if (!nft_->run("list table inet " + layout_.table).ok) return;
    nft_result r = nft_->run(remove_script(layout_));
    if (!r.ok) log_(log_level::error, "nftables: cannot remove table inet " + layout_.table + ": " + r.error);
}

}  // namespace bwd::enforce
