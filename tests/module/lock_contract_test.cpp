// The functions that need the tree's lock check that their caller holds it.
#include "core/client_store.h"
#include "core/quota.h"
#include "harness.h"
#include "status/status_file.h"

namespace bwtest {
namespace {

using LockContractDeathTest = module_test;

TEST_F(LockContractDeathTest, CallersWithoutTheWriteLockAreCaught)
{
    run("10.0.0.0/24");
    send("10.0.0.5", "8.8.8.8", 60);
    bw::client_record* slot = bw::slot_of(bw::speed[5].rec.ip.load());
    const struct {
        const char* name;
        void (*call)(bw::client_record*);
    } calls[] = {
        {"insert", [](bw::client_record*) { bw::zevezodir_insert(nullptr); }},
        {"reset", [](bw::client_record* r) { bw::reset_client(r); }},
        {"release", [](bw::client_record* r) { bw::release_mark(r); }},
        {"locked check", [](bw::client_record* r) { bw::quota_check_locked(r); }},
        {"read lock only", [](bw::client_record* r) {
             bw::tree_read_guard lock;
             bw::reset_client(r);
         }},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(c.call(slot), "lock contract broken");
    }
    bw::tree_write_guard lock;
    bw::reset_client(slot);  // the contract kept
}

}  // namespace
}  // namespace bwtest
