// The module driven as the manager daemon drives it: through the manager
// library's session over a netlink socket of the user-space kernel.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "harness.h"
#include "tools/manager/address.h"
#include "tools/manager/host/host_transport.h"
#include "tools/manager/session.h"

namespace bwtest {

inline ::manager::ipv4 ip(const std::string& dotted) { return *::manager::parse_ipv4(dotted); }
inline ::manager::mac_address mac(const std::string& text) { return *::manager::parse_mac(text); }

class daemon_test : public module_test {
protected:
    void SetUp() override
    {
        module_test::SetUp();
        daemon = std::make_unique<::manager::session>(::manager::open_host_netlink());
    }
    void TearDown() override
    {
        daemon.reset();
        module_test::TearDown();
    }

    // The record of one client, if the module holds one.
    std::optional<::manager::record_state> record_of(const std::string& dotted)
    {
        for (const auto& r : daemon->records())
            if (r.ip == ip(dotted))
                return r;
        return std::nullopt;
    }

    // Unloads the module and loads it again, with a new manager and session.
    void reload_module()
    {
        daemon.reset();
        mgr.reset();
        events.reset();
        host::module_unload();
        ASSERT_EQ(host::module_load(), 0);
        mgr = std::make_unique<manager>();
        daemon = std::make_unique<::manager::session>(::manager::open_host_netlink());
    }

    std::unique_ptr<::manager::session> daemon;
};

}  // namespace bwtest
