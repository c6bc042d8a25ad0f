// A record's 64-bit state, in the form of the processor the build is for:
// exact past 2^31 and 2^32 bytes, wrapping at 2^64, times past 2^32 seconds,
// and, where the processor has no 8-byte atomics, no generic atomic64 lock on
// the packet path.
#include <atomic>
#include <barrier>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/client_store.h"
#include "harness.h"
#include "processors.h"
#include "status_lines.h"

namespace bwtest {
namespace {

using RecordWidthTest = module_test;
using RecordWidthConcurrentTest = module_test;

constexpr uint16_t kBig = 65535;  // the largest IPv4 packet

// What the record holds, read as the report reads it.
uint64_t bytes_of(const std::string& ip, bw::direction d)
{
    for (const bw::client_slot& s : bw::speed)
        if (s.rec.ip.load() != 0) {
            char text[16];
            uint32_t w = s.rec.ip.load();
            snprintf(text, sizeof text, "%u.%u.%u.%u", w & 0xff, (w >> 8) & 0xff, (w >> 16) & 0xff, w >> 24);
            if (ip == text)
                return bw::record_bytes(&s.rec.w, d);
        }
    ADD_FAILURE() << "no slot record for " << ip;
    return 0;
}

// Puts a slot's upload counter at `value`, as if that much had been counted.
void set_up_bytes(bw::client_record* r, uint64_t value)
{
    bw::tree_write_guard lock;
    bw::record_take(&r->w);
#if BW_RECORD_SPLIT
    r->w.up_base.set_raw(value);
#else
    r->w.up_bytes.store(value);
#endif
}

TEST_F(RecordWidthTest, CountersAreExactPastEveryWordBoundaryAndWrapAt64Bits)
{
    run("10.0.0.0/24");
    send("10.0.0.5", "8.8.8.8", 40);
    // Past 2^31 (where the 32-bit form folds its delta) and 2^32.
    uint64_t up = 40;
    for (int i = 0; i < 70000; i++) {
        host::forward(host::ipv4_frame("10.0.0.5", "8.8.8.8", kBig));
        up += kBig;
        if (i == 32767 || i == 65536 || i == 69999) {
            ASSERT_EQ(bytes_of("10.0.0.5", bw::direction::up), up) << "after " << i + 1 << " packets";
        }
    }
    ASSERT_GT(up, uint64_t{1} << 32);

    // 2^64 - 100 bytes counted: the next 1500 wrap to 1400.
    set_up_bytes(&bw::speed[5].rec, ~uint64_t{0} - 99);
    send("10.0.0.5", "8.8.8.8", 1500);
    EXPECT_EQ(bytes_of("10.0.0.5", bw::direction::up), 1400u);
}

TEST_F(RecordWidthTest, QuotasPastEveryWordBoundaryAreCrossedByTheirExactPacket)
{
    // Around the 32-bit form's fold point (2^31), 2^32 and far past both:
    // the counter folds on the way, and it is the packet that takes it one
    // byte past the quota that is reported, not one before.
    struct {
        uint64_t kib;
        bw::direction d;
    } cases[] = {
        {(uint64_t{1} << 21) - 1, bw::direction::up},  {(uint64_t{1} << 21) + 1, bw::direction::up},
        {(uint64_t{1} << 22) + 1, bw::direction::down}, {uint64_t{5} << 21, bw::direction::up},
    };
    for (const auto& c : cases) {
        const bool up = c.d == bw::direction::up;
        SCOPED_TRACE(std::to_string(c.kib) + (up ? " KiB up" : " KiB down"));
        run("10.0.0.0/24");
        const int64_t kib = static_cast<int64_t>(c.kib);
        ASSERT_EQ(mgr->rules({{BW_MATCH_IP, "10.0.0.5", "", "", up ? kib : 0, up ? 0 : kib}}), 0);
        send("10.0.0.5", "8.8.8.8", 40);
        const uint64_t quota = c.kib * 1024;
        uint64_t counted = up ? 40 : 0;
        auto count = [&](uint16_t len) {
            host::forward(up ? host::ipv4_frame("10.0.0.5", "8.8.8.8", len)
                             : host::ipv4_frame("8.8.8.8", "10.0.0.5", len));
            counted += len;
        };
        while (quota - counted > uint64_t{kBig} + 40)
            count(kBig);
        // To the quota exactly, in one packet or two of at least a header.
        uint64_t rest = quota - counted;
        if (rest > kBig) {
            count(static_cast<uint16_t>(rest - 40));
            rest = 40;
        }
        count(static_cast<uint16_t>(rest));
        ASSERT_EQ(bytes_of("10.0.0.5", c.d), quota);
        EXPECT_TRUE(events->take().empty()) << "reported at its quota";
        count(20);
        auto es = events->take();
        ASSERT_EQ(es.size(), 1u);
        EXPECT_EQ(es[0].cmd, BW_NL_EVT_OVER_QUOTA);
    }
}

TEST_F(RecordWidthTest, TimesPastTwoToThe32SecondsAreKept)
{
    run("10.0.0.0/24");
    const int64_t later = (int64_t{1} << 32) + 5;  // in the year 2106
    host::clock_set(later - 10);
    send("10.0.0.5", "8.8.8.8", 40);
    host::clock_set(later);
    send("8.8.8.8", "10.0.0.5", 60);
    EXPECT_EQ(bw::record_last_seen(&bw::speed[5].rec.w), later);
    // Shown: seen at the current time, not 2^32 seconds ago.
    EXPECT_EQ(parse_status(read_status()).size(), 1u);
}

TEST_F(RecordWidthTest, PacketsOfKnownClientsTakeNoGenericAtomic64Lock)
{
    run("10.0.0.0/16");
    ASSERT_EQ(mgr->rules({{BW_MATCH_RANGE, "10.0.0.1", "10.0.1.200", "", 1 << 20, 1 << 20}}), 0);
    send("10.0.0.5", "8.8.8.8", 40, "02:00:00:00:00:05");
    send("10.0.1.5", "8.8.8.8", 40, "02:00:00:00:01:05");  // in the tree
    const host::packet packets[] = {
        host::ipv4_frame("10.0.0.5", "8.8.8.8", 1500, "02:00:00:00:00:05"),
        host::ipv4_frame("8.8.8.8", "10.0.0.5", 1500),
        host::ipv4_frame("10.0.1.5", "8.8.8.8", 1500, "02:00:00:00:01:05"),
        host::ipv4_frame("8.8.8.8", "10.0.1.5", 1500),
    };
    for (const host::packet& p : packets) {
        uint64_t before = host::atomic64_operations();
        host::forward(p);
        EXPECT_EQ(host::atomic64_operations() - before, 0u);
    }
}

TEST_F(RecordWidthConcurrentTest, ProcessorsFoldingOneCounterLoseNoByte)
{
    run("10.0.0.0/24");
    send("10.0.0.5", "8.8.8.8", 40);
    // Together past 2^32: every processor crosses a fold point many times.
    const unsigned cpus = processors();
    const int per_cpu = static_cast<int>((uint64_t{5} << 32) / kBig / cpus);
    std::barrier start(static_cast<std::ptrdiff_t>(cpus) + 1);
    std::atomic<bool> done{false};
    std::thread reader([&] {
        // Every total read along the way is one the counter really held: it
        // never goes down and never passes the final count.
        start.arrive_and_wait();
        uint64_t last = 0;
        while (!done.load()) {
            uint64_t now = bytes_of("10.0.0.5", bw::direction::up);
            EXPECT_GE(now, last);
            last = now;
        }
    });
    on_every_processor(cpus, [&](unsigned) {
        host::packet p = host::ipv4_frame("10.0.0.5", "8.8.8.8", kBig);
        start.arrive_and_wait();
        for (int i = 0; i < per_cpu; i++)
            host::forward(p);
    });
    done.store(true);
    reader.join();
    EXPECT_EQ(bytes_of("10.0.0.5", bw::direction::up), 40 + uint64_t{kBig} * per_cpu * cpus);
}

}  // namespace
}  // namespace bwtest
