// The status report: who is listed, when, and in what form.
#include "harness.h"
#include "status_lines.h"

namespace bwtest {
namespace {

using StatusReportTest = module_test;

TEST_F(StatusReportTest, EmptyWithoutClients)
{
    EXPECT_EQ(read_status(1), "");
    run("192.168.1.0/24");
    EXPECT_EQ(read_status(), "");
}

TEST_F(StatusReportTest, ReadsInAnyChunkSizeGiveTheSameText)
{
    run("192.168.0.0/16");
    for (int i = 1; i <= 120; i++) {
        std::string a = "192.168." + std::to_string(i % 3) + "." + std::to_string(i);
        send(a, "8.8.8.8", 40 + i);
        send("8.8.8.8", a, 1000 + i);
    }
    std::string whole = read_status(65536);
    EXPECT_EQ(parse_status(whole).size(), 120u);
    for (size_t chunk : {1, 3, 7, 64, 4096})
        EXPECT_EQ(read_status(chunk), whole) << "chunk " << chunk;
}

TEST_F(StatusReportTest, SlotClientIsListedForTwentyMinutesAfterItsLastPacket)
{
    run("192.168.1.0/24");
    send("192.168.1.23", "8.8.8.8", 60, "00:11:22:aa:bb:cc");
    send("8.8.8.8", "192.168.1.23", 900);
    host::clock_step(1200);
    EXPECT_EQ(read_status(), "192.168.1.23 00:11:22:aa:bb:cc 900 60,0\n");
    host::clock_step(1);
    EXPECT_EQ(read_status(), "");
    host::clock_step(-1201 - 1);  // before the last packet
    EXPECT_EQ(read_status(), "");
}

TEST_F(StatusReportTest, TreeClientIsListedWhateverItsCountersAndAge)
{
    run("192.168.0.0/16");
    send("192.168.1.9", "8.8.8.8", 60);
    send("192.168.2.9", "8.8.8.8", 70, "02:00:00:00:02:09");
    host::clock_step(5000);
    EXPECT_EQ(read_status(), "192.168.2.9 02:00:00:00:02:09 0 70,0\n");
    host::clock_step(-10000);
    EXPECT_EQ(read_status(), "192.168.2.9 02:00:00:00:02:09 0 70,0\n");
}

TEST_F(StatusReportTest, ResetCommandHidesSlotClientsUntilTheirNextDownload)
{
    run("192.168.0.0/16");
    send("192.168.1.9", "8.8.8.8", 60, "02:00:00:00:01:09");
    send("8.8.8.8", "192.168.1.9", 600);
    send("192.168.2.9", "8.8.8.8", 70, "02:00:00:00:02:09");
    send("8.8.8.8", "192.168.2.9", 700);
    ASSERT_EQ(mgr->reset(), 0);
    EXPECT_EQ(read_status(), "192.168.2.9 02:00:00:00:02:09 0 0,0\n");
    send("8.8.8.8", "192.168.1.9", 30);
    EXPECT_EQ(read_status(),
              "192.168.1.9 02:00:00:00:01:09 30 0,0\n"
              "192.168.2.9 02:00:00:00:02:09 0 0,0\n");
}

TEST_F(StatusReportTest, AddressAndMacAreWrittenInTheirUsualForms)
{
    run("10.0.0.0/8");
    send("10.200.3.4", "8.8.8.8", 20, "0a:0b:0c:0d:0e:0f");
    send("8.8.8.8", "10.200.3.4", 18446);
    EXPECT_EQ(read_status(), "10.200.3.4 0a:0b:0c:0d:0e:0f 18446 20,0\n");
}

}  // namespace
}  // namespace bwtest
