#include "tools/bwctl/client_names.h"

#include "tools/names/names_config.h"
#include "tools/manager/hostnames.h"

namespace bwctl {

std::shared_ptr<const manager::host_names> client_names(const invocation& inv) {
    if (inv.style.numeric || inv.bwd_config.empty()) return nullptr;
    std::vector<manager::name_source> sources = manager::default_name_sources();
    try {
        sources = bwd::name_sources_of(inv.bwd_config);
    } catch (const bwd::names_error& e) {
        *inv.env.err << inv.path << ": warning: " << e.what() << "; names from the default files\n";
    }
    manager::hostnames names(sources);
    names.refresh();
    for (const auto& p : names.problems()) *inv.env.err << inv.path << ": warning: " << p << "; it names no client\n";
    return names.names();
}

}  // namespace bwctl
