// The names bwctl shows for clients (show, usage): read from the files the
// [names] of bwd's configuration lists, or from the default files when
// there is no configuration.
#pragma once

#include <memory>

#include "tools/bwctl/command.h"
#include "tools/manager/hostname_files.h"

namespace bwctl {

// None when the output is numeric (-n), or where names do not apply (an
// environment without bwd_config, such as bwsim's).  A configuration that
// cannot be read is said on standard error, and the default files are read
// instead.
std::shared_ptr<const manager::host_names> client_names(const invocation& inv);

}  // namespace bwctl
