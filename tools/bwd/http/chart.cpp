#include "tools/bwd/http/chart.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "tools/text/printers.h"
#include "tools/bwd/http/markup.h"

namespace bwd::http {
namespace {

// The drawing's own units; the SVG scales to the width it is given.
constexpr double kWidth = 640, kHeight = 180;
constexpr double kLeft = 70, kRight = 8, kTop = 10, kBottom = 24;

std::string num(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

}  // namespace

uint64_t round_scale(uint64_t n) {
    static constexpr uint64_t kSteps[] = {1, 2, 5, 10, 20, 50, 100, 200, 500};
    for (uint64_t unit = 1024; unit != 0 && unit <= (uint64_t(1) << 60); unit *= 1024)
        for (uint64_t s : kSteps)
            if (s * unit >= n) return s * unit;
    return n;
}

std::string bar_chart_svg(std::span<const chart_bar> bars, const std::string& title) {
    uint64_t top = 0;
    for (const auto& b : bars) top = std::max(top, b.down + b.up);
    const uint64_t scale = round_scale(std::max<uint64_t>(top, 1));
    const double plot_w = kWidth - kLeft - kRight, plot_h = kHeight - kTop - kBottom;
    const double slot = bars.empty() ? plot_w : plot_w / double(bars.size());
    const double base = kTop + plot_h;

    std::ostringstream s;
    s << "<svg class=\"chart\" viewBox=\"0 0 " << num(kWidth) << ' ' << num(kHeight)
      << "\" role=\"img\" aria-label=\"" << escape_html(title) << "\" data-scale=\"" << scale << "\">\n";
    // The scale: its top and its middle, with grid lines.
    for (int k : {1, 2}) {
        double y = kTop + plot_h * (k - 1) / 2.0;
        s << "<line class=\"grid\" x1=\"" << num(kLeft) << "\" y1=\"" << num(y) << "\" x2=\"" << num(kWidth - kRight)
          << "\" y2=\"" << num(y) << "\"/>"
          << "<text class=\"scale\" x=\"" << num(kLeft - 6) << "\" y=\"" << num(y + 4) << "\">"
          << escape_html(bwctl::format_bytes(k == 1 ? scale : scale / 2)) << "</text>\n";
    }
    s << "<line class=\"axis\" x1=\"" << num(kLeft) << "\" y1=\"" << num(base) << "\" x2=\"" << num(kWidth - kRight)
      << "\" y2=\"" << num(base) << "\"/>\n";
    for (size_t i = 0; i < bars.size(); ++i) {
        const chart_bar& b = bars[i];
        const double x = kLeft + slot * double(i) + slot * 0.1, w = slot * 0.8;
        const double hd = plot_h * double(b.down) / double(scale), hu = plot_h * double(b.up) / double(scale);
        s << "<g class=\"bar\" data-start=\"" << b.start << "\" data-down=\"" << b.down << "\" data-up=\"" << b.up
          << "\"><title>" << escape_html(b.tooltip) << ": down " << escape_html(bwctl::format_bytes(b.down))
          << ", up " << escape_html(bwctl::format_bytes(b.up)) << "</title>";
        if (b.down)
            s << "<rect class=\"down\" x=\"" << num(x) << "\" y=\"" << num(base - hd) << "\" width=\"" << num(w)
              << "\" height=\"" << num(hd) << "\"/>";
        if (b.up)
            s << "<rect class=\"up\" x=\"" << num(x) << "\" y=\"" << num(base - hd - hu) << "\" width=\"" << num(w)
              << "\" height=\"" << num(hu) << "\"/>";
        s << "</g>";
        if (!b.label.empty())
            s << "<text class=\"label\" x=\"" << num(x + w / 2) << "\" y=\"" << num(kHeight - 8) << "\">"
              << escape_html(b.label) << "</text>";
        s << '\n';
    }
    s << "</svg>\n";
    return s.str();
}

}  // namespace bwd::http
