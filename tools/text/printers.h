// What bwctl prints, in text or JSON through the same calls: events
// (monitor) and the status table (show).
#pragma once

#include "tools/offload/flowtables.h"
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/manager/events.h"
#include "tools/manager/hostname_files.h"
#include "tools/manager/records.h"
#include "tools/manager/status.h"
#include "tools/text/quota_columns.h"

namespace bwctl {

struct output_style {
    bool json = false;
    bool pretty = false;   // JSON with line breaks and indentation
    bool numeric = false;  // addresses only, no client names (-n)
};

// One line of text or one JSON object per event.
// `when`: the time the event arrived, in seconds since the epoch, shown
// as local time in text and as "time" in JSON.
void print_event(std::ostream& out, const output_style& style, const manager::event& ev,
                 std::optional<int64_t> when = std::nullopt);

// A table with human units, or a JSON array with exact byte counts.  With
// `names` (none when numeric), a HOST column and a "host" field ("" when
// no name is known).
// With `network`, a NETWORK column first and a "network" field: the name
// of the client's network.  With `quotas` (one per entry), the quota
// columns and fields of quota_columns.h.
using network_namer = std::function<std::string(const manager::ipv4&)>;
void print_status(std::ostream& out, const output_style& style,
                  std::span<const manager::status_entry> entries, const manager::host_names* names = nullptr,
                  const network_namer& network = {}, std::span<const quota_standing> quotas = {});

// Every record with exact numbers: a table, or a JSON array.
void print_records(std::ostream& out, const output_style& style,
                   std::span<const manager::record_state> records);

// The learned IPv6 addresses, by device then address: a table, or a JSON
// array.
void print_addresses(std::ostream& out, const output_style& style,
                     std::span<const manager::learned_address> addresses);

// The module's own state: NAME VALUE lines, or one JSON object; with the
// flowtables of the ruleset, whose flows the module does not see, when
// they are known.
void print_module_state(std::ostream& out, const output_style& style, const manager::module_state& s,
                        const std::vector<offload::flowtable>* flowtables = nullptr);

// Columns padded to their widest cell, two spaces apart; the columns named
// in `right` are right-aligned.
void print_table(std::ostream& out, const std::vector<std::vector<std::string>>& rows,
                 std::initializer_list<size_t> right);
void print_table(std::ostream& out, const std::vector<std::vector<std::string>>& rows,
                 std::span<const size_t> right);

// 900 B, 1.5 KiB, 2.0 MiB ...
std::string format_bytes(uint64_t n);

// A text cell of a CSV record: one that a spreadsheet would take for a
// formula (starting with = + - @, a tab or a CR) gets a leading ', and one
// that holds a comma, a quote or a line break is quoted as RFC 4180 wants.
std::string csv_cell(std::string_view text);

}  // namespace bwctl
