// The sums that turn conntrack's counts and the slow path's into the bytes
// a flowtable's fast path carried per client: readings in sequence, each
// checked against what the module did not count.
#include <gtest/gtest.h>

#include "tools/bwd/enforce/offload_ledger.h"

namespace {

using namespace bwd::enforce;
using offload::tracked_flow;

manager::ipv4 ip(const char* t) { return *manager::parse_ipv4(t); }
const manager::subnet kLan{ip("192.168.1.0"), ip("255.255.255.0")};

// A connection from a LAN client out through masquerade.
tracked_flow outgoing(uint32_t id, const char* client, uint64_t orig, uint64_t reply) {
    return {id, ip(client), ip("203.0.113.9"), ip("203.0.113.9"), ip("198.51.100.1"), orig, reply, true, true};
}

// One into the LAN, to a port forwarded to the client (DNAT).
tracked_flow forwarded_in(uint32_t id, const char* client, uint64_t orig, uint64_t reply) {
    return {id, ip("203.0.113.9"), ip("198.51.100.1"), ip(client), ip("203.0.113.9"), orig, reply, true, true};
}

std::map<manager::ipv4, client_credit> read(offload_ledger& l, const std::vector<tracked_flow>& flows,
                                             const slow_path_counts& slow) {
    return l.read(flows, slow, {kLan});
}

TEST(OffloadLedger, ParsesTheSetAsNftListsIt) {
    const std::string listing =
        "table inet bandwidth {\n\tset offload_slow {\n\t\ttypeof ct id . ct direction\n\t\tsize 65536\n"
        "\t\tflags dynamic\n\t\tcounter\n"
        "\t\telements = { 1208835695 . original counter packets 1 bytes 34,\n"
        "\t\t\t     1208835695 . reply counter packets 2 bytes 120,\n"
        "\t\t\t     7 . original counter packets 3 bytes 18446744073709551615 }\n\t}\n}\n";
    slow_path_counts want{{{1208835695, false}, 34}, {{1208835695, true}, 120}, {{7, false}, 18446744073709551615u}};
    EXPECT_EQ(parse_slow_path_set(listing), want);
    EXPECT_TRUE(parse_slow_path_set("table inet bandwidth {\n\tset offload_slow {\n\t}\n}\n").empty());
}

TEST(OffloadLedger, CreditsOnlyWhatTheSlowPathDidNotCarry) {
    offload_ledger l;
    l.begin({});
    // The handshake on the slow path, then offloaded: 10 000 down, 500 up
    // on the fast path.
    EXPECT_EQ(read(l, {outgoing(1, "192.168.1.5", 120, 60)}, {{{1, false}, 120}, {{1, true}, 60}}),
              (std::map<manager::ipv4, client_credit>{}));
    auto c = read(l, {outgoing(1, "192.168.1.5", 620, 10060)}, {{{1, false}, 120}, {{1, true}, 60}});
    EXPECT_EQ(c, (std::map<manager::ipv4, client_credit>{{ip("192.168.1.5"), {500, 10000}}}));
    // Back on the slow path (the flowtable went): conntrack and the set
    // grow alike, nothing more is the fast path's.
    c = read(l, {outgoing(1, "192.168.1.5", 1620, 20060)}, {{{1, false}, 1120}, {{1, true}, 10060}});
    EXPECT_TRUE(c.empty());
    // A port forwarded in: its original direction is the client's download.
    c = read(l, {outgoing(1, "192.168.1.5", 1620, 20060), forwarded_in(2, "192.168.1.6", 5000, 300)},
             {{{1, false}, 1120}, {{1, true}, 10060}, {{2, false}, 100}, {{2, true}, 100}});
    EXPECT_EQ(c, (std::map<manager::ipv4, client_credit>{{ip("192.168.1.6"), {200, 4900}}}));
}

TEST(OffloadLedger, ASetReadLaterThanConntrackNeverCreditsTooMuch) {
    offload_ledger l;
    l.begin({});
    // Between the two readings 1 000 bytes went the slow path: the set
    // already has them, conntrack not yet.
    auto c = read(l, {outgoing(1, "192.168.1.5", 100, 5000)}, {{{1, false}, 100}, {{1, true}, 1000}});
    EXPECT_EQ(c, (std::map<manager::ipv4, client_credit>{{ip("192.168.1.5"), {0, 4000}}}));
    // The next reading sees them in both.
    c = read(l, {outgoing(1, "192.168.1.5", 100, 6000)}, {{{1, false}, 100}, {{1, true}, 1000}});
    EXPECT_EQ(c, (std::map<manager::ipv4, client_credit>{{ip("192.168.1.5"), {0, 1000}}}));
    c = read(l, {outgoing(1, "192.168.1.5", 100, 6000)}, {{{1, false}, 100}, {{1, true}, 1000}});
    EXPECT_TRUE(c.empty());
}

TEST(OffloadLedger, LeavesOutWhatItCannotSplit) {
    offload_ledger l;
    // Older than the set.
    l.begin({outgoing(1, "192.168.1.5", 100, 100)});
    struct reading {
        const char* what;
        tracked_flow flow;
        slow_path_counts slow;
    };
    tracked_flow unaccounted = outgoing(3, "192.168.1.5", 0, 0);
    unaccounted.accounted = false;
    const reading cases[] = {
        {"older than the set", outgoing(1, "192.168.1.5", 9000, 9000), {{{1, false}, 10}}},
        {"never met the set", outgoing(2, "192.168.1.5", 9000, 9000), {}},
        {"no accounting", unaccounted, {{{3, false}, 0}}},
        {"not of the LAN", {4, ip("10.9.0.1"), ip("10.9.0.2"), ip("10.9.0.2"), ip("10.9.0.1"), 900, 900, true, true},
         {{{4, false}, 1}}},
    };
    for (const auto& r : cases) EXPECT_TRUE(read(l, {r.flow}, r.slow).empty()) << r.what;

    // A set laid out again loses its counts: that connection is left out
    // from then on rather than credited with its whole history.
    offload_ledger m;
    m.begin({});
    EXPECT_FALSE(read(m, {outgoing(5, "192.168.1.5", 1000, 1000)}, {{{5, false}, 500}, {{5, true}, 500}}).empty());
    EXPECT_TRUE(read(m, {outgoing(5, "192.168.1.5", 2000, 2000)}, {{{5, false}, 40}}).empty());
    EXPECT_TRUE(read(m, {outgoing(5, "192.168.1.5", 3000, 3000)}, {{{5, false}, 80}, {{5, true}, 40}}).empty());
}

TEST(OffloadLedger, ElementsOfEndedConnectionsGoAfterTwoReadings) {
    offload_ledger l;
    l.begin({});
    slow_path_counts slow{{{1, false}, 100}, {{1, true}, 100}, {{2, false}, 60}};
    read(l, {outgoing(1, "192.168.1.5", 100, 100)}, slow);
    // 2 is in the set but not (yet) in conntrack: it may be newer than
    // the reading of conntrack.
    EXPECT_TRUE(l.ended().empty());
    read(l, {outgoing(1, "192.168.1.5", 100, 100), outgoing(2, "192.168.1.5", 60, 0)}, slow);
    EXPECT_TRUE(l.ended().empty());
    read(l, {}, slow);
    EXPECT_TRUE(l.ended().empty());
    read(l, {}, slow);
    EXPECT_EQ(l.ended(), (std::vector<std::pair<uint32_t, bool>>{{1, false}, {1, true}, {2, false}}));
    EXPECT_EQ(l.tracked(), 0u);
}

TEST(OffloadLedger, SettlesOnceAReadingFindsTheCreditedAtRest) {
    offload_ledger l;
    l.begin({});
    slow_path_counts handshake{{{1, false}, 100}, {{1, true}, 100}};
    read(l, {outgoing(1, "192.168.1.5", 100, 100)}, handshake);
    EXPECT_EQ(l.unsettled(), 0u);  // nothing credited: nothing to settle
    read(l, {outgoing(1, "192.168.1.5", 100, 9000)}, handshake);
    EXPECT_EQ(l.unsettled(), 1u);
    // Its flowtable gone, it goes on the slow path: still moving.
    read(l, {outgoing(1, "192.168.1.5", 200, 9900)}, {{{1, false}, 200}, {{1, true}, 1000}});
    EXPECT_EQ(l.unsettled(), 1u);
    read(l, {outgoing(1, "192.168.1.5", 200, 9900)}, {{{1, false}, 200}, {{1, true}, 1000}});
    EXPECT_EQ(l.unsettled(), 0u);
}

}  // namespace

TEST(OffloadLedger, CreditsTheClientsOfEveryNetwork) {
    const manager::subnet guest{ip("10.2.0.0"), ip("255.255.255.0")};
    offload_ledger l;
    l.begin({});
    // A guest's download and a home client's, each 1 000 bytes past its
    // slow path; a connection between the two networks is the sender's
    // upload, as the module charges it.
    tracked_flow between{3, ip("10.2.0.7"), ip("192.168.1.5"), ip("192.168.1.5"), ip("10.2.0.7"), 700, 100, true, true};
    auto c = l.read({outgoing(1, "10.2.0.7", 100, 1100), outgoing(2, "192.168.1.5", 100, 1100), between},
                    {{{1, false}, 100}, {{1, true}, 100}, {{2, false}, 100}, {{2, true}, 100},
                     {{3, false}, 200}, {{3, true}, 100}},
                    {kLan, guest});
    EXPECT_EQ(c, (std::map<manager::ipv4, client_credit>{{ip("10.2.0.7"), {500, 1000}}, {ip("192.168.1.5"), {0, 1000}}}));
    // Without the guest network, only the home client's.
    offload_ledger home;
    home.begin({});
    c = home.read({outgoing(1, "10.2.0.7", 100, 1100), outgoing(2, "192.168.1.5", 100, 1100)},
                  {{{1, false}, 100}, {{1, true}, 100}, {{2, false}, 100}, {{2, true}, 100}}, {kLan});
    EXPECT_EQ(c, (std::map<manager::ipv4, client_credit>{{ip("192.168.1.5"), {0, 1000}}}));
}
