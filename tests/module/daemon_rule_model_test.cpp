// The module's rule lookup against the manager's model of it
// (manager::covering_rule), which the daemon trusts to name a client's rule:
// random lists of every kind of rule, random clients, the same answer.
#include <random>

#include "daemon_fixture.h"
#include "core/addr.h"
#include "core/rules.h"
#include "tools/manager/rule_match.h"

namespace bwtest {
namespace {

using RuleModelTest = daemon_test;

std::string dotted(uint32_t v)
{
    return std::to_string(v >> 24) + "." + std::to_string(v >> 16 & 255) + "." + std::to_string(v >> 8 & 255) +
           "." + std::to_string(v & 255);
}

TEST_F(RuleModelTest, TheModuleAndTheManagersModelPickTheSameRule)
{
    std::mt19937 rng(20);
    // Addresses of 10.0.0.0/22 and MACs of a small pool, so that rules of
    // every kind cover the same clients often.
    auto address = [&] { return 0x0a000000u | (rng() % 1024); };
    auto mac_text = [&] { return "02:00:00:00:00:0" + std::to_string(rng() % 8); };
    for (int list = 0; list < 40; list++) {
        run("10.0.0.0/8");
        std::vector<rule> sent;
        std::vector<::manager::rule> model;
        const int n = 1 + int(rng() % 12);
        for (int i = 0; i < n; i++) {
            rule r;
            ::manager::rule m;
            r.up_kib = i + 1;  // names the rule in the record
            m.up_kib = uint64_t(i + 1);
            switch (rng() % 4) {
            case 0:
                r.type = BW_MATCH_MAC;
                r.mac = mac_text();
                m.kind = ::manager::match_kind::mac;
                m.mac = mac(r.mac);
                break;
            case 1:
                r.type = BW_MATCH_IP;
                r.ip_start = dotted(address());
                m.kind = ::manager::match_kind::ip;
                m.first = ip(r.ip_start);
                break;
            case 2: {
                uint32_t a = address(), b = address();
                if ((a & 255) > (b & 255)) std::swap(a, b);
                b = (a & ~255u) | (b & 255);  // within one /24, as the manager allows
                r.type = BW_MATCH_RANGE;
                r.ip_start = dotted(a);
                r.ip_end = dotted(b);
                m.kind = ::manager::match_kind::range;
                m.first = ip(r.ip_start);
                m.last = ip(r.ip_end);
                break;
            }
            default: {
                int prefix = 22 + int(rng() % 11);
                uint32_t mask = ~0u << (32 - prefix);
                r.type = BW_MATCH_SUBNET;
                r.ip_start = dotted(address() & mask);
                r.ip_end = dotted(mask);
                m.kind = ::manager::match_kind::subnet;
                m.first = ip(r.ip_start);
                m.last = ip(r.ip_end);
                break;
            }
            }
            sent.push_back(r);
            model.push_back(m);
        }
        ASSERT_EQ(mgr->rules(sent), 0);
        for (int probe = 0; probe < 50; probe++) {
            const std::string client = dotted(address()), m = mac_text();
            uint8_t bytes[6];
            ::manager::mac_address parsed = mac(m);
            std::copy(parsed.bytes.begin(), parsed.bytes.end(), bytes);
            ks_rcu_read_lock();
            const bw::bw_rule* found = bw::bw_list_find(bw::addr_word_from_bytes(ip(client).bytes.data()), bytes);
            const int module_pick = found ? int(found->up_limit / 1024) - 1 : -1;
            ks_rcu_read_unlock();
            std::optional<size_t> model_pick = ::manager::covering_rule(model, ip(client), parsed);
            EXPECT_EQ(module_pick, model_pick ? int(*model_pick) : -1) << "list " << list << ", " << client << " " << m;
        }
    }
}

}  // namespace
}  // namespace bwtest
