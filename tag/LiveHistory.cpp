#include "tag/LiveHistory.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "tag/SettingsRules.h"

namespace vx::tag {

namespace {

// Signed difference: right across the wrap of the tick counter.
bool Before(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

int64_t FloorDiv(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

std::optional<OutputBand> BandOf(const OutputSettings& out, bool positionSensor) {
  if (positionSensor || out.mode == 0) return std::nullopt;
  return OutputBand{std::min(out.lower, out.upper), std::max(out.lower, out.upper)};
}

}  // namespace

void LiveHistory::Add(uint32_t ms, const LiveValues& v) {
  const bool gap =
      !samples_.empty() && (runStarts_ || static_cast<uint32_t>(ms - samples_.back().ms) > kGapMs);
  runStarts_ = false;
  samples_.push_back({ms, ShownAngle(v.angle), v.out1, v.out2, v.motion != 0, v.temperature, gap});
  Prune(ms);
}

void LiveHistory::SetWallClock(uint32_t ms, int64_t epochMs, int utcOffsetSeconds) {
  wallClock_ = WallClock{ms, epochMs, utcOffsetSeconds};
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
  runStarts_ = false;
  tag_.clear();
  wallClock_.reset();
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

namespace {

// "2027-01-04T21:53:53+03:00": local time with its offset from UTC.
std::string IsoLocalTime(int64_t epochMs, int offsetSeconds) {
  using namespace std::chrono;
  const sys_seconds local{seconds{FloorDiv(epochMs, 1000) + offsetSeconds}};
  const sys_days day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss time{local - day};
  const int offsetMinutes = std::abs(offsetSeconds) / 60;
  char text[40];
  snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d%c%02d:%02d", int(ymd.year()),
           unsigned(ymd.month()), unsigned(ymd.day()), int(time.hours().count()),
           int(time.minutes().count()), int(time.seconds().count()), offsetSeconds < 0 ? '-' : '+',
           offsetMinutes / 60, offsetMinutes % 60);
  return text;
}

}  // namespace

std::string LiveHistory::Csv() const {
  std::string csv;
  const uint32_t start = samples_.empty() ? 0 : samples_.front().ms;
  if (!tag_.empty()) csv += "# tag " + tag_ + "\n";
  if (wallClock_ && !samples_.empty()) {
    const int64_t since = static_cast<int32_t>(start - wallClock_->ms);
    csv +=
        "# started " + IsoLocalTime(wallClock_->epochMs + since, wallClock_->offsetSeconds) + "\n";
  }
  csv += "seconds,angle,out1,out2,motion,temperature\n";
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
  for (size_t i = 1; i < samples_.size(); ++i) {
    if (!samples_[i].afterGap) continue;
    const uint32_t a = samples_[i - 1].ms - start, b = samples_[i].ms - start;
    snprintf(line, sizeof line, "# no values from %u.%03u to %u.%03u\n", a / 1000, a % 1000,
             b / 1000, b % 1000);
    csv += line;
  }
  for (const uint32_t z : zeroMarks_) {
    const uint32_t t = z - start;
    snprintf(line, sizeof line, "# zero angle set at %u.%03u\n", t / 1000, t % 1000);
    csv += line;
  }
  return csv;
}

}  // namespace vx::tag
