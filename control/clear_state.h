// Clearing all state: every record, rule and subnet entry, and the ids.
#pragma once

namespace bw {

// Process context; sleeps for an RCU grace period.
void distroy_all();

}  // namespace bw
