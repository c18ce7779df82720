// Live tilt-sensor values over the link: while the display runs, each answer asks for the next
// set, and the poll timer fetches the answers (every 50 ms; every 2 s once the display is
// stopped, and its next tick then switches it off). A request whose answer has not come after
// ten ticks is sent again. The zero angle is written from here too.
//
// Its life: Stopped -> Start() -> Running -> Stop() -> Stopping (2100 ms on the stop timer:
// the answer already on its way arrives before anything else is asked; what is asked meanwhile
// waits, AfterStop) -> Stopped. Any other end of the display (StopDisplay) stops at once.
#pragma once

#include <QDateTime>
#include <deque>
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

enum class LiveJobState : int { Stopped, Running, Stopping };

class LiveValuesJob {
 public:
  // `now`: the local time, for when the values began (the CSV says so).
  LiveValuesJob(Clock& clock, adapter::TagLink& link, std::function<QDateTime()> now = {});
  LiveValuesJob(const LiveValuesJob&) = delete;
  LiveValuesJob& operator=(const LiveValuesJob&) = delete;

  bool Running() const { return poll_.Running(); }
  // The display was stopped by the user and the answer on its way still has its time.
  bool Stopping() const { return stopping_; }
  LiveJobState State() const;
  const tag::LiveValuesPoll& Poll() const { return poll_; }
  // "CurrentParametersTimer": the poll's tick.
  FormTimer& PollTimer() { return timer_; }
  // The stop's wait (LiveValuesPoll::kStopPauseMs, once).
  FormTimer& StopTimer() { return stopTimer_; }

  // Starts the display: the first request goes out; false (nothing runs) without a session,
  // and while a stop is under way (AfterStop starts it once that is over).
  bool Start();
  // The user stops it: the answer already on its way is given time to arrive (Stopping), and
  // `then` runs once it had it, before anything asked meanwhile.
  void Stop(std::function<void()> then = {});
  // Runs `next` now, or once a stop under way is over (in the order asked).
  void AfterStop(std::function<void()> next);
  // Tear-down: a stop under way is over now; what waited for it runs.
  void EndStopNow();
  // The display stops (another request takes the link, a new tag, a closed session); the
  // poll timer goes on to its next, idle, tick, which switches it off.
  void StopDisplay();
  // The poll timer off at once.
  void Halt() {
    timer_.SetEnabled(false);
    tickHeld_ = false;
  }
  // Asks for the next set (the poll's repeat, and each answer while the display runs).
  void Request();
  // A live-values answer: true while the display runs (the answer is to be shown; the next
  // request has gone out); false when the display was stopped while it was on its way (the poll
  // ends with its line).
  bool Answered();
  // Writes the zero angle: the display stops first; a stop under way is waited for.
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
  // The stop's wait is over: what waited runs, then the poll's tick that fell due meanwhile.
  void StopWaitOver(bool tickAfter);

  Clock& clock_;
  adapter::TagLink& link_;
  std::function<QDateTime()> now_;
  tag::LiveHistory history_;
  tag::LiveValuesPoll poll_;
  FormTimer timer_;
  bool stopping_ = false;
  // The poll's tick fell due during the stop's wait: it runs when the wait is over.
  bool tickHeld_ = false;
  std::deque<std::function<void()>> afterStop_;
  FormTimer stopTimer_;
};

}  // namespace vx::jobs
