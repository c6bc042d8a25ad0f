// Adds what a software flowtable's fast path carried to the module's
// records, once a second on a thread of its own, through the restore
// command: the module's quota check then runs on those bytes as on any
// (an over-quota event, and bwd holds the client).  Its readings and
// sums are offload_ledger's.  It has its own nftables, conntrack and
// netlink handles and shares nothing with the daemon's loop.
//
// The slow path is counted in a table of its own, inet TABLE_offload
// (TABLE: the daemon's), with the set kSlowPathSet and a chain on the
// prerouting hook just after conntrack: laid out when counting starts,
// removed when it stops, and untouched while the daemon's table is laid
// out again (a reload, a read-back), so that no count is lost meanwhile.
//
// The same table keeps clients near a quota on the slow path
// (near_quota.h): their addresses in the set kNearSet, whose connections a
// chain on the forward hook, before any other's `flow add`, offloads to a
// flowtable on no device, whose fast path no packet takes (a connection is
// offloaded once); the route cache is flushed as a client comes in, which
// ends the offload of its flows already on a fast path at their next
// packet (conntrack.h).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "tools/bwd/enforce/enforcer.h"
#include "tools/bwd/enforce/near_quota.h"
#include "tools/bwd/enforce/offload_ledger.h"
#include "tools/bwd/enforce/offload_watch.h"
#include "tools/manager/session.h"

namespace bwd::enforce {

inline constexpr char kSlowPathSet[] = "slow";
inline constexpr char kNearSet[] = "near";

using netlink_opener = std::function<std::unique_ptr<manager::netlink_transport>()>;
using nft_opener = std::function<std::unique_ptr<nft_runner>()>;

class offload_counter {
public:
    offload_counter(nft_opener nft, conntrack_opener conntrack, netlink_opener netlink, log_sink log,
                    route_flusher flush_routes = offload::flush_route_cache);
    ~offload_counter();

    // Lays out the slow path's table (for the daemon's table `table`),
    // takes the first reading, then one a second; false (and said) when
    // nftables or conntrack refuses.  Running already: takes the subnet.
    // `pin`: clients near a quota are kept on the slow path (the kernel
    // must have flowtables).
    bool start(const std::string& table, const std::vector<manager::subnet>& lans, bool pin = true);
    // One last reading, then the table goes and the thread ends.
    void stop();
    bool running() const { return thread_.joinable(); }

    // One reading and its credits; false when a part could not be read.
    bool step();
    // Bytes added to the records since the daemon started.
    uint64_t credited() const { return credited_; }
    // Connections whose credit may still grow after their flowtable went
    // (offload_ledger::unsettled); the set must stay until there are none.
    size_t unsettled() const { return unsettled_; }

private:
    bool read_flows(std::vector<offload::tracked_flow>& flows);
    // Adds what is owed to the records; what waits for a record stays owed.
    bool send();
    // Pins and lets go the clients near a quota, from the records.
    void pin_near();
    void failed(const std::string& message);

    nft_opener open_nft_;
    conntrack_opener open_conntrack_;
    netlink_opener open_netlink_;
    log_sink log_;
    route_flusher flush_routes_;

    std::unique_ptr<nft_runner> nft_;
    std::unique_ptr<offload::conntrack_table> conntrack_;
    std::unique_ptr<manager::session> module_;
    std::map<manager::ipv4, manager::mac_address> macs_;
    std::map<manager::ipv4, client_credit> owed_;  // read, not yet in the records
    offload_ledger ledger_;
    near_quota near_;
    bool pin_ = false;
    std::chrono::steady_clock::time_point read_at_;  // the last reading's
    std::string table_;  // the slow path's
    std::vector<manager::subnet> lans_;
    std::string last_error_;
    std::atomic<uint64_t> credited_{0};
    std::atomic<size_t> unsettled_{0};

    std::thread thread_;
    std::mutex m_;
    std::condition_variable wake_;
    bool stopping_ = false;
};

}  // namespace bwd::enforce
