// A client's standing against its two quotas as bwctl prints it: table
// cells, JSON fields and CSV cells of the same facts.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/period/quota_outlook.h"
#include "tools/text/json_writer.h"

namespace bwctl {

struct quota_standing {
    std::optional<bwd::quota_outlook> down, up;  // none: no quota that way
};

// DOWN QUOTA, DOWN LEFT, UP QUOTA, UP LEFT, USED (the larger share) and
// RUNS OUT (the earlier time, local); "-" where there is nothing to tell.
std::vector<std::string> quota_headers();
std::vector<std::string> quota_cells(const quota_standing& q);

// down_quota, down_left, down_percent, up_... and runs_out (seconds since
// the epoch), each left out when there is nothing to tell.
void quota_fields(json_writer& j, const quota_standing& q);

// The same as CSV columns, empty cells for nothing to tell; the header
// starts with a comma, as the cells do.
std::string quota_csv_header();
std::string quota_csv_cells(const quota_standing& q);

}  // namespace bwctl
