// The Prometheus text exposition (format 0.0.4) of a usage snapshot.
//
//   bandwidth_client_bytes_total{ip,mac,host,direction}   counter: bytes this period
//   bandwidth_client_quota_bytes{ip,mac,host,direction}   gauge: the period's quota, where one is set
//   bandwidth_client_remaining_bytes{ip,mac,host,direction} gauge: what is left of it
//   bandwidth_client_over_quota{ip,mac,host}              gauge: 1 while marked over quota
//   bandwidth_period_start_timestamp_seconds              gauge
//   bandwidth_period_end_timestamp_seconds                gauge, absent for a period that never ends
//   bandwidth_events_total{kind}                          counter: over_quota, release
//   bandwidth_resyncs_total                               counter: reads of the module's state back
//   bandwidth_resync_transitions_total                    counter: transitions only a read-back found
//   bandwidth_enforcement_in_step                         gauge: 1 while the nftables table is as wanted
//   bandwidth_usage_timestamp_seconds                     gauge: when the usage was committed
//
// direction is "up" (sent by the client) or "down".  A client's byte
// counters start again from 0 with each period, which Prometheus' rate()
// and increase() take as a counter reset.  host is "" when no name is
// known.
#pragma once

#include <cstddef>
#include <string>

#include "tools/bwd/http/view.h"

namespace bwd::http {

inline constexpr char kMetricsContentType[] = "text/plain; version=0.0.4; charset=utf-8";

// The exposition written piece by piece, so that a scrape of many clients
// holds one piece in memory rather than the whole text.  The snapshot must
// stay alive and unchanged until the writer is done.
class exposition_writer {
public:
    explicit exposition_writer(const usage_view& v) : v_(&v) {}
    // Appends whole lines to `out` until it holds at least `size` bytes or
    // the exposition ends.
    void write(std::string& out, size_t size);
    bool done() const { return part_ == part::end; }

private:
    enum class part { bytes, ipv6_bytes, quota, remaining, over_quota, rest, end };
    void write_client(std::string& out, const client_view& c) const;

    const usage_view* v_;
    part part_ = part::bytes;
    bool headed_ = false;  // the part's family head is written
    size_t next_ = 0;      // the next client of a per-client part
};

// The whole exposition at once.
std::string exposition(const usage_view& v);

// A label value with \, " and line feeds escaped, as the format wants.
std::string label_value(std::string_view s);

}  // namespace bwd::http
