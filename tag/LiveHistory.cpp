#include "tag/LiveHistory.h"

#include <algorithm>
#include <cstdio>

#include "tag/SettingsRules.h"

namespace vx::tag {

namespace {

// Signed difference: right across the wrap of the tick counter.
bool Before(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

std::optional<OutputBand> BandOf(const OutputSettings& out, bool positionSensor) {
  if (positionSensor || out.mode == 0) return std::nullopt;
  return OutputBand{std::min(out.lower, out.upper), std::max(out.lower, out.upper)};
}

}  // namespace

void LiveHistory::Add(uint32_t ms, const LiveValues& v) {
  samples_.push_back({ms, ShownAngle(v.angle), v.out1, v.out2, v.motion != 0, v.temperature});
  Prune(ms);
}

void LiveHistory::MarkZero(uint32_t ms) {
  zeroMarks_.push_back(ms);
  Prune(ms);
}

void LiveHistory::SetSettings(const TagSettings& s) {
  const bool position = s.tiltMode == kPositionSensorMode;
  band1_ = BandOf(s.out1, position);
  band2_ = BandOf(s.out2, position);
}

void LiveHistory::Clear() {
  samples_.clear();
  zeroMarks_.clear();
}

void LiveHistory::Prune(uint32_t now) {
  const uint32_t oldest = now - keepMs_;
  while (!samples_.empty() && Before(samples_.front().ms, oldest)) samples_.pop_front();
  while (!zeroMarks_.empty() && Before(zeroMarks_.front(), oldest)) zeroMarks_.pop_front();
}

size_t LiveHistory::FirstAtOrAfter(uint32_t ms) const {
  const auto at = std::partition_point(samples_.begin(), samples_.end(),
                                       [ms](const LiveSample& s) { return Before(s.ms, ms); });
  return static_cast<size_t>(at - samples_.begin());
}

std::string LiveHistory::Csv() const {
  std::string csv = "seconds,angle,out1,out2,motion,temperature\n";
  const uint32_t start = samples_.empty() ? 0 : samples_.front().ms;
  char line[96];
  for (const LiveSample& s : samples_) {
    const uint32_t t = s.ms - start;
    snprintf(line, sizeof line, "%u.%03u,%d,%u,%u,%d,", t / 1000, t % 1000, s.angle, s.out1,
             s.out2, s.motion ? 1 : 0);
    csv += line;
    if (s.temperature != kNoTemperature) csv += std::to_string(s.temperature);
    csv += '\n';
  }
  auto band = [&](const char* name, const std::optional<OutputBand>& b) {
    if (!b) return;
    snprintf(line, sizeof line, "# %s triggers below %d or above %d\n", name, b->lower, b->upper);
    csv += line;
  };
  band("out1", band1_);
  band("out2", band2_);
  for (const uint32_t z : zeroMarks_) {
    const uint32_t t = z - start;
    snprintf(line, sizeof line, "# zero angle set at %u.%03u\n", t / 1000, t % 1000);
    csv += line;
  }
  return csv;
}

}  // namespace vx::tag
