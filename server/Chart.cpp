#include "server/Chart.h"

#include <algorithm>
#include <cstdio>

namespace vx::server {

namespace {

constexpr const char* kStartedColour = "#9fb8d9";
constexpr const char* kPassedColour = "#2e8b57";
constexpr const char* kStartedNowColour = "#6f93c4";
constexpr const char* kPassedNowColour = "#1f6b41";

std::string Number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

}  // namespace

Scale ScaleFor(int64_t largest) {
  if (largest <= 4) return {4, 1};
  for (int64_t power = 1;; power *= 10) {
    for (int64_t step : {power, 2 * power, 5 * power}) {
      const int64_t steps = (largest + step - 1) / step;
      if (steps <= 6) return {steps * step, step};
    }
  }
}

std::string BarChart(const std::vector<ChartBar>& bars, int width, int height) {
  const double left = 44, right = 8, top = 10, bottom = 24;
  const double plotW = width - left - right, plotH = height - top - bottom;
  int64_t largest = 0;
  for (const ChartBar& b : bars) largest = std::max({largest, b.counts.started, b.counts.passed});
  const Scale scale = ScaleFor(largest);
  const int64_t steps = scale.top / scale.step;
  std::string svg = "<svg class=\"chart\" viewBox=\"0 0 " + std::to_string(width) + " " +
                    std::to_string(height) +
                    "\" role=\"img\" xmlns=\"http://www.w3.org/2000/svg\">";
  // Grid and scale: steps of round numbers.
  for (int64_t i = 0; i <= steps; ++i) {
    const double y = top + plotH - plotH * static_cast<double>(i) / static_cast<double>(steps);
    svg += "<line x1=\"" + Number(left) + "\" x2=\"" + Number(width - right) + "\" y1=\"" +
           Number(y) + "\" y2=\"" + Number(y) + "\" class=\"" + (i ? "grid" : "axis") + "\"/>";
    svg += "<text x=\"" + Number(left - 6) + "\" y=\"" + Number(y + 4) + "\" class=\"scale\">" +
           std::to_string(scale.step * i) + "</text>";
  }
  if (bars.empty()) return svg + "</svg>";
  const double slot = plotW / static_cast<double>(bars.size());
  const double barW = std::max(1.0, slot * 0.36);
  for (size_t i = 0; i < bars.size(); ++i) {
    const ChartBar& b = bars[i];
    const double x = left + slot * static_cast<double>(i);
    svg += "<g><title>" + HtmlEscape(b.title) + ": начато " + std::to_string(b.counts.started) +
           ", пройдено " + std::to_string(b.counts.passed) + "</title>";
    // A transparent band over the whole slot carries the tooltip where the bars are low.
    svg += "<rect x=\"" + Number(x) + "\" y=\"" + Number(top) + "\" width=\"" + Number(slot) +
           "\" height=\"" + Number(plotH) + "\" fill=\"transparent\"/>";
    const int64_t values[2] = {b.counts.started, b.counts.passed};
    const char* colours[2] = {b.current ? kStartedNowColour : kStartedColour,
                              b.current ? kPassedNowColour : kPassedColour};
    for (int k = 0; k < 2; ++k) {
      const double h = plotH * static_cast<double>(values[k]) / static_cast<double>(scale.top);
      if (values[k] == 0) continue;
      const double bx = x + slot * 0.12 + barW * k;
      svg += "<rect x=\"" + Number(bx) + "\" y=\"" + Number(top + plotH - h) + "\" width=\"" +
             Number(barW) + "\" height=\"" + Number(std::max(h, 1.0)) + "\" fill=\"" + colours[k] +
             "\" rx=\"1.5\"/>";
    }
    svg += "</g>";
    if (!b.label.empty()) {
      svg += "<text x=\"" + Number(x + slot / 2) + "\" y=\"" + Number(height - 8) +
             "\" class=\"label\">" + HtmlEscape(b.label) + "</text>";
    }
  }
  return svg + "</svg>";
}

}  // namespace vx::server
