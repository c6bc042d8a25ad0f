#include "tools/bwd/enforce/offload_counter.h"

#include <chrono>

#include "tools/manager/error.h"

namespace bwd::enforce {

offload_counter::offload_counter(nft_opener nft, conntrack_opener conntrack, netlink_opener netlink, log_sink log,
                                 route_flusher flush_routes)
    : open_nft_(std::move(nft)),
      open_conntrack_(std::move(conntrack)),
      open_netlink_(std::move(netlink)),
      log_(std::move(log)),
      flush_routes_(std::move(flush_routes)) {}

offload_counter::~offload_counter() { stop(); }

namespace {

// Connections whose slow path is counted at once; those beyond are not
// credited with their fast path.
constexpr unsigned kSlowPathSize = 65536;

// No timeout: an offloaded connection's element sees no packet for as long
// as it stays offloaded; the counter deletes the elements of connections
// that ended.
std::string slow_path_table(const std::string& table, bool pin) {
    std::string s = "table inet " + table + " {}\ndelete table inet " + table + "\ntable inet " + table +
                    " {\n  set " + kSlowPathSet + " {\n    typeof ct id . ct direction\n    size " +
                    std::to_string(kSlowPathSize) + "\n    flags dynamic\n    counter\n  }\n  chain " +
                    kSlowPathSet +
                    " {\n    type filter hook prerouting priority mangle; policy accept;\n"
                    "    meta nfproto ipv4 meta l4proto { tcp, udp } update @" +
                    kSlowPathSet + " { ct id . ct direction }\n  }\n";
    // Before the admin's `flow add` (and beside the daemon's own chain,
    // which runs at the same priority while something offloads).
    if (pin)
        s += std::string("  set ") + kNearSet + " {\n    type ipv4_addr\n  }\n  flowtable " + kNearSet +
             " {\n    hook ingress priority filter\n  }\n  chain " + kNearSet +
             " {\n    type filter hook forward priority filter - 1; policy accept;\n    ip saddr @" + kNearSet +
             " flow add @" + kNearSet + "\n    ip daddr @" + kNearSet + " flow add @" + kNearSet + "\n  }\n";
    return s + "}\n";
}

}  // namespace

bool offload_counter::start(const std::string& table, const std::vector<manager::subnet>& lans, bool pin) {
    if (running() && table_ == table + "_offload") {
        std::lock_guard<std::mutex> l(m_);
        lans_ = lans;
        return true;
    }
    stop();
    table_ = table + "_offload";
    lans_ = lans;
    if (!nft_) nft_ = open_nft_();
    pin_ = pin;
    near_.clear();
    nft_result r = nft_->run(slow_path_table(table_, pin_));
    if (!r.ok) {
        failed("offload: cannot lay out table inet " + table_ + ": " + r.error + "; offloaded bytes are not counted");
        return false;
    }
    std::vector<offload::tracked_flow> flows;
    if (!read_flows(flows)) return false;
    ledger_.begin(flows);
    read_at_ = std::chrono::steady_clock::now();
    stopping_ = false;
    unsettled_ = 0;
    thread_ = std::thread([this] {
        std::unique_lock<std::mutex> l(m_);
        while (!wake_.wait_for(l, std::chrono::seconds(1), [this] { return stopping_; })) {
            l.unlock();
            step();
            l.lock();
        }
    });
    return true;
}

void offload_counter::stop() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> l(m_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    step();
    nft_result r = nft_->run("table inet " + table_ + " {}\ndelete table inet " + table_ + "\n");
    if (!r.ok) failed("offload: cannot remove table inet " + table_ + ": " + r.error);
}

bool offload_counter::read_flows(std::vector<offload::tracked_flow>& flows) {
    std::string error;
    if (!conntrack_) conntrack_ = open_conntrack_(error);
    if (!conntrack_ || !conntrack_->ipv4_flows(flows, error)) {
        conntrack_.reset();
        failed("offload: cannot read conntrack's counts: " + error);
        return false;
    }
    return true;
}

bool offload_counter::step() {
    // Conntrack first, then the set: see offload_ledger.h.
    std::vector<offload::tracked_flow> flows;
    if (!read_flows(flows)) return false;
    nft_result set = nft_->run("list set inet " + table_ + " " + kSlowPathSet);
    if (!set.ok) {
        failed("offload: cannot read the slow path's counts: " + set.error);
        return false;
    }
    std::vector<manager::subnet> lans;
    {
        std::lock_guard<std::mutex> l(m_);
        lans = lans_;
    }
    std::map<manager::ipv4, client_credit> fresh = ledger_.read(flows, parse_slow_path_set(set.output), lans);
    const auto now = std::chrono::steady_clock::now();
    near_.observe(fresh, std::chrono::duration<double>(now - read_at_).count());
    read_at_ = now;
    for (const auto& [ip, c] : fresh) {
        owed_[ip].up += c.up;
        owed_[ip].down += c.down;
    }
    unsettled_ = ledger_.unsettled();
    if (!ledger_.ended().empty()) {
        std::string list;
        for (const auto& [id, reply] : ledger_.ended())
            list += (list.empty() ? "" : ", ") + std::to_string(id) + (reply ? " . reply" : " . original");
        nft_->run("delete element inet " + table_ + " " + kSlowPathSet + " { " + list + " }");
    }
    if (!owed_.empty() && !send()) return false;
    if (pin_ && near_.watching()) pin_near();
    last_error_.clear();
    return true;
}

void offload_counter::pin_near() {
    std::vector<manager::record_state> records;
    try {
        if (!module_) module_ = std::make_unique<manager::session>(open_netlink_());
        records = module_->records();
    } catch (const std::exception& e) {
        module_.reset();
        failed(std::string("offload: cannot read the records for the clients near a quota: ") + e.what());
        return;
    }
    for (const auto& r : records) macs_[r.ip] = r.mac;
    near_quota::change c = near_.decide(records);
    if (c.empty()) return;
    auto list = [](const std::vector<manager::ipv4>& ips) {
        std::string out;
        for (const auto& ip : ips) out += (out.empty() ? "" : ", ") + manager::format_ipv4(ip);
        return out;
    };
    std::string script;
    if (!c.released.empty())
        script += "delete element inet " + table_ + " " + kNearSet + " { " + list(c.released) + " }\n";
    if (!c.pinned.empty())
        script += "add element inet " + table_ + " " + kNearSet + " { " + list(c.pinned) + " }\n";
    nft_result r = nft_->run(script);
    if (!r.ok) {
        // Tried again at the next reading, from what the set then holds.
        near_.clear();
        nft_->run("flush set inet " + table_ + " " + kNearSet);
        failed("offload: cannot keep the clients near a quota on the slow path: " + r.error);
        return;
    }
    const std::string lead = std::to_string(uint64_t(near_.lead()));
    for (const auto& ip : c.pinned)
        log_(log_level::info, "offload: " + manager::format_ipv4(ip) + " has less than " + lead +
                                  " bytes left of a quota (twice the most a client's fast path carried in two "
                                  "readings lately): its connections keep to the slow path, where every byte is "
                                  "counted as it passes");
    for (const auto& ip : c.released)
        log_(log_level::info, "offload: " + manager::format_ipv4(ip) + " may take the fast path again");
    std::string error;
    if (!c.pinned.empty() && !flush_routes_(error)) failed("offload: " + error);
}

bool offload_counter::send() {
    try {
        if (!module_) module_ = std::make_unique<manager::session>(open_netlink_());
        // The restore command wants each client's MAC; a record keeps its
        // own, so the one the module holds will do.
        bool unknown = false;
        for (const auto& [ip, c] : owed_) unknown |= !macs_.count(ip);
        if (unknown) {
            macs_.clear();
            for (const auto& r : module_->records()) macs_[r.ip] = r.mac;
        }
        // A client with no record yet waits for its first counted packet
        // to make one.
        std::vector<manager::restore_request> requests;
        uint64_t bytes = 0;
        for (const auto& [ip, c] : owed_)
            if (auto mac = macs_.find(ip); mac != macs_.end()) {
                requests.push_back({ip, mac->second, c.down, c.up});
                bytes += c.down + c.up;
            }
        if (!requests.empty()) module_->restore(requests);
        credited_ += bytes;
        for (const auto& r : requests) owed_.erase(r.ip);
        return true;
    } catch (const std::exception& e) {
        module_.reset();
        failed(std::string("offload: cannot add the fast path's bytes to the records: ") + e.what());
        return false;
    }
}

void offload_counter::failed(const std::string& message) {
    if (message == last_error_) return;
    last_error_ = message;
    log_(log_level::error, message);
}

}  // namespace bwd::enforce
