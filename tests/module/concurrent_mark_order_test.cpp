// A packet that takes a client over its quota racing a reset of the same
// client, many times over: whatever the interleaving, the events and the
// record's final state must be those of one of the two orders in which the
// packet and the reset could have run one after the other.  A release must
// never reach the manager before the over-quota event it ends, and a reset
// must never be undone by the crossing it raced with.
#include <arpa/inet.h>

#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "core/addr.h"
#include "core/client_store.h"
#include "harness.h"

namespace bwtest {
namespace {

using MarkOrderConcurrentTest = module_test;

// The rule gives 1 KiB of upload; one 1500-byte packet crosses it.
constexpr int kUpQuotaKib = 1;
constexpr uint16_t kPacket = 1500;
constexpr int kIterations = 4000;

enum class reset_kind { status_file, command };
enum class store { slot, tree };

struct outcome {
    std::vector<int> events;  // event numbers in arrival order
    int mark;
    uint64_t up;

    bool operator==(const outcome&) const = default;
};

std::string describe(const outcome& o)
{
    std::string s = "events [";
    for (int e : o.events)
        s += e == BW_NL_EVT_OVER_QUOTA ? " over" : e == BW_NL_EVT_RELEASE ? " release" : " ?";
    return s + " ], mark " + std::to_string(o.mark) + ", up " + std::to_string(o.up);
}

// What one order or the other leaves behind.  The reset may also zero the
// packet's bytes before the packet claims its crossing: then nothing
// crossed, as when the reset came last and found nothing to release.
std::vector<outcome> allowed(reset_kind kind)
{
    const int over = BW_NL_EVT_OVER_QUOTA, release = BW_NL_EVT_RELEASE;
    std::vector<outcome> ok = {
        {{}, 0, 0},            // reset zeroed the bytes before the crossing
        {{over}, 1, kPacket},  // reset first, then the packet crossed
    };
    if (kind == reset_kind::status_file)
        ok.push_back({{over, release}, 0, 0});  // packet first, reset released it
    else
        ok.push_back({{over}, 0, 0});  // packet first; the command clears without an event
    return ok;
}

bw::client_record* record_of(const std::string& ip)
{
    in_addr a{};
    inet_pton(AF_INET, ip.c_str(), &a);
    bw::tree_write_guard lock;
    return bw::client_find(bw::addr_word_from_bytes(reinterpret_cast<const uint8_t*>(&a)));
}

void race(manager& mgr, listener& events, store where, reset_kind kind)
{
    // Slot 5 is owned by 10.0.0.5; 10.0.1.5 lives in the tree.
    const std::string owner = "10.0.0.5", owner_mac = "02:00:00:00:00:05";
    const std::string client = where == store::slot ? owner : "10.0.1.5";
    const std::string mac = where == store::slot ? owner_mac : "02:00:00:00:01:05";
    const std::string request = mac + "=" + client;

    host::forward(host::ipv4_frame(owner, "8.8.8.8", 60, owner_mac));
    if (where == store::tree)
        host::forward(host::ipv4_frame(client, "8.8.8.8", 60, mac));  // created, not yet tested
    bw::client_record* r = record_of(client);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(bw::record_limit(&r->w, bw::direction::up), uint64_t{kUpQuotaKib} * 1024);

    const std::vector<outcome> ok = allowed(kind);
    std::barrier start(2);
    std::barrier done(2);
    std::thread resetter([&] {
        manager own;  // a socket of this thread's own task
        for (int i = 0; i < kIterations; i++) {
            start.arrive_and_wait();
            if (kind == reset_kind::status_file)
                write_status(request);
            else
                own.reset();
            done.arrive_and_wait();
        }
    });
    // Every iteration runs, so that the resetter never waits alone; only the
    // first few failures are told.
    int failures = 0;
    for (int i = 0; i < kIterations; i++) {
        // A fresh crossing each time: counters zero, mark clear, no event queued.
        write_status(request);
        mgr.reset();
        events.take();
        bool fresh = bw::record_bytes(&r->w, bw::direction::up) == 0 && r->over_quota.load() == 0;

        start.arrive_and_wait();
        host::forward(host::ipv4_frame(client, "8.8.8.8", kPacket, mac));
        done.arrive_and_wait();

        outcome got{{}, r->over_quota.load(), bw::record_bytes(&r->w, bw::direction::up)};
        for (const event& e : events.take())
            got.events.push_back(e.cmd);
        bool fine = fresh;
        if (fine) {
            fine = false;
            for (const outcome& o : ok)
                fine = fine || got == o;
        }
        if (!fine && ++failures <= 5)
            ADD_FAILURE() << "iteration " << i << (fresh ? "" : " (not reset before)") << ": "
                          << describe(got);
    }
    resetter.join();
    EXPECT_EQ(failures, 0) << "of " << kIterations << " iterations";
}

TEST_F(MarkOrderConcurrentTest, CrossingAndResetHappenInOneOrderOrTheOther)
{
    run("10.0.0.0/16");
    ASSERT_EQ(mgr->rules({{BW_MATCH_RANGE, "10.0.0.1", "10.0.1.200", "", kUpQuotaKib, 0}}), 0);
    const struct {
        store where;
        reset_kind kind;
        const char* name;
    } cases[] = {
        {store::slot, reset_kind::status_file, "slot, status-file reset"},
        {store::slot, reset_kind::command, "slot, reset command"},
        {store::tree, reset_kind::status_file, "tree, status-file reset"},
        {store::tree, reset_kind::command, "tree, reset command"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        race(*mgr, *events, c.where, c.kind);
    }
}

}  // namespace
}  // namespace bwtest
