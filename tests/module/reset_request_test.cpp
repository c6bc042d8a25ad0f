// Reset requests written to the status file: how a write is cut into
// requests, which requests take effect, and what a reset does to a client.
#include <set>

#include "harness.h"
#include "status_lines.h"

namespace bwtest {
namespace {

// Three clients covered by a range rule, all over their upload quota:
// A and B in their slots, T in the tree (slot 11 is A's).  U has no rule.
const std::string kA = "192.168.1.11", kMacA = "02:00:00:00:00:0b";
const std::string kB = "192.168.1.12", kMacB = "02:00:00:00:00:0c";
const std::string kT = "192.168.2.11", kMacT = "02:00:00:00:02:0b";
const std::string kU = "192.168.1.50", kMacU = "02:00:00:00:00:32";
const std::string kRequestA = kMacA + "=" + kA;
const std::string kRequestB = kMacB + "=" + kB;
const std::string kRequestT = kMacT + "=" + kT;

const std::string kLineA = kA + " " + kMacA + " 100 1500,1\n";
const std::string kLineB = kB + " " + kMacB + " 100 1500,1\n";
const std::string kLineU = kU + " " + kMacU + " 100 100,0\n";
const std::string kLineT = kT + " " + kMacT + " 0 1520,1\n";
const std::string kBefore = kLineA + kLineB + kLineU + kLineT;

class ResetRequestTest : public module_test {
protected:
    void SetUp() override
    {
        module_test::SetUp();
        prepare();
    }

    // All state cleared, then the clients as above; ids A 10, B 20, T 30.
    void prepare()
    {
        ASSERT_EQ(mgr->gateway("192.168.0.0/16"), 0);
        ASSERT_EQ(mgr->start(), 0);
        // Last octets 11 to 29, whatever the third octet.
        rule range{BW_MATCH_RANGE, "192.168.1.10", "192.168.1.30", "", 1, 0};
        ASSERT_EQ(mgr->rules({range}), 0);
        for (const auto& [ip, mac] : {std::pair{kA, kMacA}, std::pair{kB, kMacB}}) {
            send(ip, "8.8.8.8", 1500, mac);
            send("8.8.8.8", ip, 100);
        }
        send(kT, "8.8.8.8", 1500, kMacT);
        send(kT, "8.8.8.8", 20, kMacT);
        send(kU, "8.8.8.8", 100, kMacU);
        send("8.8.8.8", kU, 100);
        ASSERT_EQ(events->take().size(), 3u);
        ASSERT_EQ(read_status(), kBefore);
    }

    // The addresses of the release events that arrived, each expected once.
    std::set<std::string> released()
    {
        std::set<std::string> out;
        for (const event& e : events->take()) {
            EXPECT_EQ(e.cmd, BW_NL_EVT_RELEASE);
            EXPECT_TRUE(out.insert(e.ip).second) << e.ip << " released twice";
        }
        return out;
    }

    // Nothing changed: no event, the same report.
    void expect_untouched()
    {
        EXPECT_TRUE(events->take().empty());
        EXPECT_EQ(read_status(), kBefore);
    }
};

TEST_F(ResetRequestTest, WriteIsCutIntoTokensAtSpacesWithTheScanStateCarriedOver)
{
    using set = std::set<std::string>;
    struct {
        const char* name;
        std::string text;
        set reset;  // slot clients reset
    } cases[] = {
        {"one request", kRequestA, {kA}},
        {"spaces before, between and after", "   " + kRequestA + "    " + kRequestB + "  ", {kA, kB}},
        {"a line feed does not separate", kRequestA + "\n" + kRequestB, {kA}},
        {"a tab does not separate", kRequestA + "\t" + kRequestB, {kA}},
        {"request ended by a line feed", kRequestA + "\n", {kA}},
        // The line feed is a token of its own that repeats the request.
        {"request, space and line feed", kRequestA + " \n", {kA}},
        {"a word of letters repeats the request", kRequestA + " zzzz " + kRequestB, {kA, kB}},
        {"whatever follows the address is ignored", kRequestA + "xyz", {kA}},
        {"a zero byte ends the text", kRequestA + std::string(1, '\0') + " " + kRequestB, {kA}},
        {"one or two digits per MAC byte, either case", "2:0:0:0:0:B=" + kA, {kA}},
        {"a MAC alone takes the previous address", kMacB + "=" + kA + " " + kMacA, {kA}},
        {"a MAC alone in the first token means 0.0.0.0", kMacA, {}},
        {"a short address keeps the previous last byte", "02:00:00:00:00:99=9.9.9.12 " + kMacB + "=192.168.1",
         {kB}},
        {"a word of letters first requests nothing", "zzzz", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prepare();
        EXPECT_EQ(write_status(c.text), static_cast<long>(c.text.size()));
        EXPECT_EQ(released(), c.reset);
        // A reset slot client has no download left, so it is not listed.
        std::string report;
        if (!c.reset.count(kA))
            report += kLineA;
        if (!c.reset.count(kB))
            report += kLineB;
        EXPECT_EQ(read_status(), report + kLineU + kLineT);
    }
}

TEST_F(ResetRequestTest, ScanStateStartsAfreshWithEachWrite)
{
    EXPECT_GT(write_status(kMacB + "=" + kA), 0);
    // In the same write this MAC would have taken A's address.
    EXPECT_GT(write_status(kMacA), 0);
    expect_untouched();
}

TEST_F(ResetRequestTest, WriteOf127BytesIsTakenAnd128Refused)
{
    std::string text = kRequestA + std::string(128 - kRequestA.size(), ' ');
    ASSERT_EQ(text.size(), 128u);
    host::log_clear();
    EXPECT_EQ(write_status(text), -KS_EFAULT);
    EXPECT_EQ(host::log_text(), "1:Too much input.");
    expect_untouched();

    text.pop_back();
    EXPECT_EQ(write_status(text), 127);
    EXPECT_EQ(released(), std::set<std::string>{kA});
}

TEST_F(ResetRequestTest, EmptyAndBlankWritesChangeNothing)
{
    EXPECT_EQ(write_status(""), 0);
    EXPECT_EQ(write_status("      "), 6);
    EXPECT_EQ(write_status(" "), 1);
    expect_untouched();
}

TEST_F(ResetRequestTest, RequestsWithoutRuleOrMatchingRecordChangeNothing)
{
    struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"no rule covers the client", kMacU + "=" + kU},
        {"another MAC than the record's", kMacB + "=" + kA},
        {"covered, but no record", "02:00:00:00:00:14=192.168.1.20"},
        {"the tree client's address with the slot owner's MAC", kMacA + "=" + kT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(write_status(c.text), static_cast<long>(c.text.size()));
        expect_untouched();
    }
}

TEST_F(ResetRequestTest, MarkedClientIsReleasedOnceAndZeroedEachTime)
{
    ASSERT_EQ(write_status(kRequestA), static_cast<long>(kRequestA.size()));
    auto es = events->take();
    ASSERT_EQ(es.size(), 1u);
    EXPECT_EQ(es[0].cmd, BW_NL_EVT_RELEASE);
    EXPECT_EQ(es[0].ip, kA);
    EXPECT_EQ(es[0].id, 10);
    EXPECT_EQ(es[0].mac, kMacA);
    EXPECT_EQ(es[0].raw.size(), 60u);

    // Counters zeroed and mark cleared; only a download lists it again.
    EXPECT_EQ(read_status(), kLineB + kLineU + kLineT);
    send("8.8.8.8", kA, 20);
    EXPECT_EQ(read_status(), kA + " " + kMacA + " 20 0,0\n" + kLineB + kLineU + kLineT);

    // Again: zeroed once more, and no event, since nothing was marked.
    ASSERT_EQ(write_status(kRequestA), static_cast<long>(kRequestA.size()));
    EXPECT_TRUE(events->take().empty());
    send("8.8.8.8", kA, 30);
    EXPECT_EQ(read_status(), kA + " " + kMacA + " 30 0,0\n" + kLineB + kLineU + kLineT);

    // Quotas and id stayed: passing the quota again reports it under id 10.
    send(kA, "8.8.8.8", 1500, kMacA);
    es = events->take();
    ASSERT_EQ(es.size(), 1u);
    EXPECT_EQ(es[0].cmd, BW_NL_EVT_OVER_QUOTA);
    EXPECT_EQ(es[0].id, 10);
}

TEST_F(ResetRequestTest, TreeClientIsResetAndStaysListedWhileSlotClientIsHidden)
{
    const std::string text = kRequestT + " " + kRequestA;
    ASSERT_EQ(write_status(text), static_cast<long>(text.size()));
    auto es = events->take();
    ASSERT_EQ(es.size(), 2u);
    EXPECT_EQ(es[0].ip, kT);
    EXPECT_EQ(es[0].id, 30);
    EXPECT_EQ(es[0].mac, kMacT);
    EXPECT_EQ(es[0].cmd, BW_NL_EVT_RELEASE);
    EXPECT_EQ(es[1].ip, kA);

    EXPECT_EQ(read_status(), kLineB + kLineU + kT + " " + kMacT + " 0 0,0\n");
    send("8.8.8.8", kA, 20);
    EXPECT_EQ(read_status(), kA + " " + kMacA + " 20 0,0\n" + kLineB + kLineU + kT + " " + kMacT + " 0 0,0\n");
}

TEST_F(ResetRequestTest, WriterWithoutPermissionOverrideIsRefusedAtOpen)
{
    host::set_credentials({true, false, 0});
    std::unique_ptr<host::proc_file> f;
    EXPECT_EQ(host::proc_open("bandwidth", host::access::write, &f), -KS_EACCES);
    EXPECT_EQ(host::proc_open("bandwidth", host::access::read_write, &f), -KS_EACCES);
    EXPECT_FALSE(f);
    EXPECT_EQ(write_status(kRequestA), -KS_EACCES);
    // Reading needs no privilege.
    ASSERT_EQ(host::proc_open("bandwidth", host::access::read, &f), 0);
    EXPECT_EQ(f->read_all(), kBefore);
    f.reset();
    host::set_credentials({});
    expect_untouched();
}

TEST_F(ResetRequestTest, FailedCopyFromTheWriterChangesNothing)
{
    host::user_copy_fail_next();
    EXPECT_EQ(write_status(kRequestA), -KS_EFAULT);
    expect_untouched();
    // The failure was the copy's alone.
    EXPECT_EQ(write_status(kRequestA), static_cast<long>(kRequestA.size()));
    EXPECT_EQ(released(), std::set<std::string>{kA});
}

}  // namespace
}  // namespace bwtest
