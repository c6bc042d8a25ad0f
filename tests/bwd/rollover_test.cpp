// Period rollover on a simulated clock: at the right local instant for each
// kind of period, with the counts exact on both sides and every client
// starting the new period at zero with its whole quota.
#include <atomic>
#include <thread>

#include "daemon_fixture.h"
#include "tools/period/period.h"

namespace {

using bwtest::DaemonTest;

constexpr char kClient[] = "192.168.1.5";
constexpr char kMac[] = "02:00:00:00:00:05";

struct rollover_case {
    const char* zone;
    const char* period;   // the [period] table's lines
    const char* boundary;  // the local instant the period ends
    const char* next;      // and the one the new period ends
};

void PrintTo(const rollover_case& c, std::ostream* os) { *os << c.zone << ", boundary " << c.boundary; }

const rollover_case kCases[] = {
    {"Europe/Berlin", "kind = \"monthly\"\nday = 1\n", "2024-04-01 00:00 +0200", "2024-05-01 00:00 +0200"},
    {"America/New_York", "kind = \"monthly\"\nday = \"last\"\n", "2024-02-29 00:00 -0500", "2024-03-31 00:00 -0400"},
    {"UTC", "kind = \"monthly\"\nday = 28\n", "2023-02-28 00:00 +0000", "2023-03-28 00:00 +0000"},
    {"Europe/Berlin", "kind = \"daily\"\n", "2024-10-27 00:00 +0200", "2024-10-28 00:00 +0100"},
    {"America/New_York", "kind = \"weekly\"\nday = \"monday\"\n", "2024-03-11 00:00 -0400",
     "2024-03-18 00:00 -0400"},
    {"Europe/Berlin", "kind = \"weekly\"\nday = \"sunday\"\n", "2024-03-31 00:00 +0100", "2024-04-07 00:00 +0200"},
};

class Rollover : public DaemonTest, public testing::WithParamInterface<rollover_case> {};

TEST_P(Rollover, AtTheLocalInstantWithCountsExactOnBothSides) {
    const rollover_case& c = GetParam();
    tz::set(c.zone);
    const int64_t boundary = tz::at(c.boundary);
    // Less than the module's idle limit before the boundary, so that no
    // release sweep falls inside the test.
    host::clock_set(boundary - 600);
    bwd::daemon& d = start(config(std::string("[period]\n") + c.period +
                                  "[[rule]]\nip = \"192.168.1.5\"\nup = \"10K\"\ndown = \"none\"\n"));
    const int64_t old_id = d.current_period()->id;
    EXPECT_EQ(d.current_period()->end, boundary);

    upload(kClient, kMac, 12 * 1024);  // over the 10 KiB quota
    download(kClient, 5000);
    at(boundary - 1);
    ASSERT_EQ(d.current_period()->id, old_id) << "rolled over a second early";
    ASSERT_EQ(events_of(kClient, bwd::event_kind::over_quota).size(), 1u);
    upload(kClient, kMac, 1000);  // the last second of the period

    at(boundary);
    ASSERT_NE(d.current_period()->id, old_id);
    EXPECT_EQ(d.current_period()->start, boundary);
    EXPECT_EQ(d.current_period()->end, tz::at(c.next));
    bwd::usage_row old = usage_of(old_id, kClient);
    EXPECT_EQ(old.up_bytes, 12u * 1024 + 1000);
    EXPECT_EQ(old.down_bytes, 5000u);
    EXPECT_FALSE(reader()->open_period()->id == old_id);

    // Released at the rollover, once, and the whole quota again.
    auto releases = events_of(kClient, bwd::event_kind::release);
    ASSERT_EQ(releases.size(), 1u);
    EXPECT_EQ(releases[0].note, "period rollover");
    upload(kClient, kMac, 10 * 1024);
    at(boundary + 1);
    EXPECT_EQ(events_of(kClient, bwd::event_kind::over_quota).size(), 1u) << "over quota before the new quota";
    upload(kClient, kMac, 100);
    download(kClient, 700);
    at(boundary + 60);
    EXPECT_EQ(events_of(kClient, bwd::event_kind::over_quota).size(), 2u);
    bwd::usage_row now = usage_of(d.current_period()->id, kClient);
    EXPECT_EQ(now.up_bytes, 10u * 1024 + 100);
    EXPECT_EQ(now.down_bytes, 700u);
    EXPECT_EQ(now.over_quota_events, 1);
    EXPECT_EQ(usage_of(old_id, kClient).up_bytes, 12u * 1024 + 1000) << "the closed period moved";
}

INSTANTIATE_TEST_SUITE_P(Periods, Rollover, testing::ValuesIn(kCases), [](const auto& info) {
    std::string name = std::string(info.param.zone) + "_" + std::to_string(info.index);
    for (char& ch : name)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
});

TEST_F(DaemonTest, RolloverUnderConcurrentTrafficLosesAndDoublesNoByte) {
    const int64_t boundary = tz::at("2024-03-01 00:00 +0000");
    host::clock_set(boundary - 10);
    bwd::daemon& d = start(config("[period]\nkind = \"monthly\"\nday = 1\n"));
    const int64_t old_id = d.current_period()->id;
    constexpr unsigned kThreads = 4;
    constexpr uint64_t kPackets = 4000, kLen = 100;
    std::atomic<unsigned> running{kThreads};
    std::atomic<uint64_t> sent{0};
    std::vector<std::thread> cpus;
    for (unsigned cpu = 0; cpu < kThreads; ++cpu)
        cpus.emplace_back([&, cpu] {
            const std::string ip = "192.168.1." + std::to_string(10 + cpu);
            const std::string mac = "02:00:00:00:01:" + std::to_string(10 + cpu);
            for (uint64_t i = 0; i < kPackets; ++i) {
                host::forward(host::ipv4_frame(ip, "198.51.100.1", uint16_t(kLen), mac));
                host::forward(host::ipv4_frame("198.51.100.1", ip, uint16_t(kLen)));
                sent.fetch_add(1);
            }
            running.fetch_sub(1);
        });
    while (sent.load() < kThreads * kPackets / 4) std::this_thread::yield();
    host::clock_set(boundary);
    d.handle_events();
    d.tick();  // the rollover, with the traffic running
    for (auto& t : cpus) t.join();
    at(boundary + 60);
    ASSERT_NE(d.current_period()->id, old_id);
    uint64_t before = 0;
    for (unsigned cpu = 0; cpu < kThreads; ++cpu) {
        const std::string ip = "192.168.1." + std::to_string(10 + cpu);
        bwd::usage_row a = usage_of(old_id, ip), b = usage_of(d.current_period()->id, ip);
        EXPECT_EQ(a.up_bytes + b.up_bytes, kPackets * kLen) << ip;
        EXPECT_EQ(a.down_bytes + b.down_bytes, kPackets * kLen) << ip;
        before += a.up_bytes;
    }
    EXPECT_GT(before, 0u);
}

}  // namespace
