// Warnings before a quota runs out: a client whose counter reaches one of
// its rule's warn percents of that quota is told once per period.  The
// watch holds what was already told, so that a reload, a changed quota or
// a restart (the database gives it back) repeats no warning; a new period
// starts with none told.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tools/bwd/clients.h"

namespace bwd {

struct crossing {
    int64_t client = 0;  // the database's client
    std::string ip, mac;
    int percent = 0;
    bool up = false;     // which quota reached it first (download is tested first)
    uint64_t used = 0, quota = 0;
    // Learned from the over-quota mark before a sample told the counts:
    // every percent is reached, `used` is not known yet.
    bool over = false;
};

// "quota warning 192.168.1.5 02:00:00:00:00:05: 80 % of the download quota
// (8.0 MiB of 10.0 MiB)"; "... 80 % of a quota (over quota)" when
// learned from the mark.
std::string crossing_line(const crossing& c);

class threshold_watch {
public:
    int64_t period() const { return period_; }
    // A new period, with what its database already holds (client, percent).
    void start_period(int64_t period, const std::vector<std::pair<int64_t, int>>& told);
    // The crossings not told yet among the snapshot's stored clients, each
    // counted as told from now on.
    std::vector<crossing> check(const snapshot& s);

private:
    int64_t period_ = 0;
    std::set<std::pair<int64_t, int>> told_;
};

}  // namespace bwd
