// Bar charts for the page, drawn by the server as inline SVG (no script): two bars per period,
// checks started and checks passed, on a scale of round numbers.
#pragma once

#include <string>
#include <vector>

#include "server/Store.h"

namespace vx::server {

struct ChartBar {
  std::string label;  // under the pair of bars; empty for none
  std::string title;  // the tooltip of the pair ("10:00–11:00")
  Counts counts;
  bool current = false;  // the period now under way, drawn a little stronger
};

// An <svg> element `width` × `height` user units wide and high, scaling to its box.
std::string BarChart(const std::vector<ChartBar>& bars, int width, int height);

// The scale for a largest value: steps of 1, 2 or 5 times a power of ten, at most 6 of them up
// to the top; at least 0 to 4.
struct Scale {
  int64_t top, step;
};
Scale ScaleFor(int64_t largest);

}  // namespace vx::server
