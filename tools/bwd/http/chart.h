// Bar charts drawn on the server as inline SVG: no script and nothing
// fetched, so the page works on any phone and is the same every time.
// Each bar stacks the download under the upload and carries its values in
// data attributes and a tooltip.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace bwd::http {

struct chart_bar {
    int64_t start = 0;  // the first second the bar covers
    uint64_t down = 0;
    uint64_t up = 0;
    std::string label;    // under the bar; empty for none
    std::string tooltip;  // what the bar covers, such as "Mon 14:00"
};

// `title` names the chart for screen readers.
std::string bar_chart_svg(std::span<const chart_bar> bars, const std::string& title);

// A round top for the chart's scale: the smallest 1, 2 or 5 times a power
// of ten of B, KiB, MiB ... that is at least `n` (at least 1 KiB).
uint64_t round_scale(uint64_t n);

}  // namespace bwd::http
