// Invariants the fuzzers hold the module to after each input, besides the
// sanitizers' own.  A broken one prints what it saw and aborts, which
// libFuzzer reports as a crash with the input that caused it.
#pragma once

#include <cstdint>
#include <string>

#include "module/host/host.h"

namespace bwfuzz {

[[noreturn]] void broken(const std::string& what);

// Every line of the status report has the report's format, with a mark of
// 0 or 1.  Returns the report.
std::string check_report();

// Reads every queued event of the listener: each is an over-quota (2) or
// release (3) event of the family.  Returns how many of each came.
struct event_counts {
    unsigned over_quota = 0, release = 0;
};
event_counts check_events(host::nl_socket& listener, uint16_t family);

}  // namespace bwfuzz
