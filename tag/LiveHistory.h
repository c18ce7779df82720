// The live values of the last minutes, for a chart: each answer with its time, the thresholds
// of the two outputs that the tag's settings hold, and the moments the zero angle was set.
// Samples older than the kept span go as new ones come; the whole history can be paused (what
// is drawn stays while answers still arrive) and written as CSV.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "tag/TagSettings.h"

namespace vx::tag {

struct LiveSample {
  uint32_t ms = 0;  // the clock's tick when the answer came
  int angle = 0;    // as the window shows it
  uint8_t out1 = 0;
  uint8_t out2 = 0;
  bool motion = false;
  uint8_t temperature = kNoTemperature;
  // The values before this one stopped (the display was stopped and started again, or no answer
  // came for longer than LiveHistory::kGapMs): nothing is known of the time between.
  bool afterGap = false;
  bool operator==(const LiveSample&) const = default;
};

// The band of angles within which an output stays off: below `lower` or above `upper` it
// triggers ("out of range"). None for an output not used, or in the position sensor's mode,
// where the two fields hold an axis and a tolerance.
struct OutputBand {
  int lower = 0;
  int upper = 0;
  bool operator==(const OutputBand&) const = default;
};

class LiveHistory {
 public:
  static constexpr uint32_t kDefaultKeepMs = 10 * 60 * 1000;
  // Answers come every 50 ms while the display runs, a lost one is asked for again after about
  // 550 ms: a longer silence is a gap, not a steady angle.
  static constexpr uint32_t kGapMs = 1000;
  explicit LiveHistory(uint32_t keepMs = kDefaultKeepMs) : keepMs_(keepMs) {}

  void Add(uint32_t ms, const LiveValues& values);
  // The display starts (again): the next value follows a gap.
  void NewRun() { runStarts_ = true; }
  // The tag whose values these are (single-byte text as the tag names itself).
  void SetTag(std::string tag) { tag_ = std::move(tag); }
  const std::string& Tag() const { return tag_; }
  // The wall-clock time at the tick `ms`: milliseconds since 1970 (UTC) and the local offset
  // from UTC in seconds, so that the CSV can say when its values began.
  void SetWallClock(uint32_t ms, int64_t epochMs, int utcOffsetSeconds);
  void MarkZero(uint32_t ms);
  // The bands of the settings the tag holds (read or written last).
  void SetSettings(const TagSettings& settings);
  void Clear();

  const std::deque<LiveSample>& Samples() const { return samples_; }
  const std::deque<uint32_t>& ZeroMarks() const { return zeroMarks_; }
  const std::optional<OutputBand>& Band1() const { return band1_; }
  const std::optional<OutputBand>& Band2() const { return band2_; }
  uint32_t KeepMs() const { return keepMs_; }
  // The first sample at or after `ms` (an index into Samples()).
  size_t FirstAtOrAfter(uint32_t ms) const;

  // "# tag DADI42" and "# started 2027-01-04T21:53:53+03:00" (the first sample kept, local
  // time), where known; then "seconds,angle,out1,out2,motion,temperature" a line (seconds from
  // the first sample kept, temperature empty when the tag measures none), then the bands, the
  // gaps ("# no values from 5.000 to 20.000") and the zero marks as comments.
  std::string Csv() const;

 private:
  void Prune(uint32_t now);

  uint32_t keepMs_;
  std::deque<LiveSample> samples_;
  std::deque<uint32_t> zeroMarks_;
  std::optional<OutputBand> band1_, band2_;
  bool runStarts_ = false;
  std::string tag_;
  struct WallClock {
    uint32_t ms;
    int64_t epochMs;
    int offsetSeconds;
  };
  std::optional<WallClock> wallClock_;
};

}  // namespace vx::tag
