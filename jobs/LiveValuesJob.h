// Live tilt-sensor values over the link: while the display runs, each answer asks for the next
// set, and the poll timer fetches the answers (every 50 ms; every 2 s once the display is
// stopped, and its next tick then switches it off). A request whose answer has not come after
// ten ticks is sent again. The zero angle is written from here too.
#pragma once

#include <QDateTime>
#include <functional>
#include <string>

#include "base/Clock.h"
#include "tag/LiveHistory.h"
#include "tag/LiveValuesPoll.h"

namespace vx::adapter {
class TagLink;
}

namespace vx::tag {
struct TagAnswer;
}

namespace vx::jobs {

class LiveValuesJob {
 public:
  // `now`: the local time, for when the values began (the CSV says so).
  LiveValuesJob(Clock& clock, adapter::TagLink& link, std::function<QDateTime()> now = {});
  LiveValuesJob(const LiveValuesJob&) = delete;
  LiveValuesJob& operator=(const LiveValuesJob&) = delete;

  bool Running() const { return poll_.Running(); }
  tag::LiveState State() const { return poll_.State(); }
  const tag::LiveValuesPoll& Poll() const { return poll_; }
  // "CurrentParametersTimer": the poll's tick.
  FormTimer& PollTimer() { return timer_; }

  // Starts the display: the first request goes out; false (nothing runs) without a session.
  bool Start();
  // The user stops it: the answer already on its way is given time to arrive.
  void Stop();
  // The display stops (another request takes the link, a new tag, a closed session); the
  // poll timer goes on to its next, idle, tick, which switches it off.
  void StopDisplay();
  // The poll timer off at once.
  void Halt() { timer_.SetEnabled(false); }
  // Asks for the next set (the poll's repeat, and each answer while the display runs).
  void Request();
  // A live-values answer: true while the display runs (the answer is to be shown; the next
  // request has gone out); false when the display was stopped while it was on its way (the poll
  // ends with its line).
  bool Answered();
  // Writes the zero angle: the display stops first.
  void SetZeroAngle();

  // What a chart draws: the values shown over the last minutes, the zero angle's moments and
  // the bands of the outputs as the tag's settings hold them. Each answer the engine decodes
  // goes through Keep; a new tag starts a new history.
  const tag::LiveHistory& History() const { return history_; }
  void Keep(const tag::TagAnswer& answer);
  // A tag connected: its name heads the history of its values.
  void NewTag(const std::string& name) {
    history_.Clear();
    history_.SetTag(name);
  }

 private:
  void Tick();

  Clock& clock_;
  adapter::TagLink& link_;
  std::function<QDateTime()> now_;
  tag::LiveHistory history_;
  tag::LiveValuesPoll poll_;
  FormTimer timer_;
};

}  // namespace vx::jobs
