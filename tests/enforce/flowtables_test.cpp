// The flowtables as nft lists them, read back into what they mean.  The
// listings are nft's own output (this machine's kernel has no flowtables
// to list; the VM test reads a real one).
#include <gtest/gtest.h>

#include "tools/offload/flowtables.h"

namespace {

using offload::flowtable;

struct listing_case {
    const char* what;
    const char* text;
    std::vector<flowtable> want;
};

const listing_case kListings[] = {
    {"none", "", {}},
    {"tables without flowtables", "table inet filter {\n}\ntable ip nat {\n}\n", {}},
    {"a software flowtable with a counter",
     "table inet filter {\n"
     "\tflowtable ft {\n"
     "\t\thook ingress priority filter\n"
     "\t\tdevices = { lan, wan }\n"
     "\t\tcounter\n"
     "\t}\n"
     "}\n",
     {{"inet", "filter", "ft", {"lan", "wan"}, false, true}}},
    {"hardware offload, one device, two tables",
     "table inet filter {\n"
     "\tflowtable ft {\n"
     "\t\thook ingress priority filter + 10\n"
     "\t\tdevices = { eth0 }\n"
     "\t}\n"
     "}\n"
     "table ip fw4 {\n"
     "\tflowtable hw {\n"
     "\t\thook ingress priority filter\n"
     "\t\tdevices = { \"lan1.10\", wan }\n"
     "\t\tflags offload\n"
     "\t\tcounter\n"
     "\t}\n"
     "}\n",
     {{"inet", "filter", "ft", {"eth0"}, false, false}, {"ip", "fw4", "hw", {"lan1.10", "wan"}, true, true}}},
    {"a device list over several lines",
     "table netdev edge {\n"
     "\tflowtable f {\n"
     "\t\thook ingress priority filter\n"
     "\t\tdevices = { a0, a1,\n"
     "\t\t\t     a2 }\n"
     "\t}\n"
     "}\n",
     {{"netdev", "edge", "f", {"a0", "a1", "a2"}, false, false}}},
};

TEST(Flowtables, ParsedFromTheListing) {
    for (const auto& c : kListings) EXPECT_EQ(offload::parse_flowtables(c.text), c.want) << c.what;
}

TEST(Flowtables, SaidWithWhatTheyMean) {
    flowtable soft{"inet", "filter", "ft", {"lan", "wan"}, false, true};
    EXPECT_EQ(offload::describe(soft), "flowtable inet filter ft (devices lan, wan; counter)");
    EXPECT_NE(offload::consequence(soft).find("counts their bytes from conntrack"), std::string::npos);

    flowtable uncounted = soft;
    uncounted.counter = false;
    EXPECT_EQ(offload::describe(uncounted), "flowtable inet filter ft (devices lan, wan)");
    EXPECT_NE(offload::consequence(uncounted).find("not counted (add \"counter\" to the flowtable)"),
              std::string::npos);

    flowtable hard = soft;
    hard.hardware = true;
    EXPECT_EQ(offload::describe(hard), "flowtable inet filter ft (devices lan, wan; hardware offload; counter)");
    EXPECT_NE(offload::consequence(hard).find("never reach the CPU: their bytes cannot be counted"),
              std::string::npos);
}

}  // namespace
