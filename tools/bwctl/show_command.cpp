#include "tools/bwctl/client_names.h"
#include "tools/bwctl/command.h"
#include "tools/manager/quote.h"
#include "tools/manager/status.h"

namespace bwctl {

int show_main(const invocation& inv, std::span<const std::string> args) {
    expect_no_arguments(args);
    std::vector<manager::status_entry> entries =
        manager::read_status(*inv.env.open_status(inv.status_path), manager::escaped(inv.status_path, manager::kQuotedPath));
    print_status(inv.out(), inv.style, entries, client_names(inv).get());
    return exit_ok;
}

}  // namespace bwctl
