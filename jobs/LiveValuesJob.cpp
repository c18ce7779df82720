#include "jobs/LiveValuesJob.h"

#include <utility>

#include "adapter/Commands.h"
#include "adapter/TagLink.h"
#include "base/LogLevel.h"
#include "jobs/TagRequests.h"
#include "tag/TagFrame.h"
#include "tag/TagSettings.h"

namespace vx::jobs {

using tag::LiveValuesPoll;

LiveValuesJob::LiveValuesJob(Clock& clock, adapter::TagLink& link, std::function<QDateTime()> now)
    : clock_(clock),
      link_(link),
      now_(std::move(now)),
      timer_(clock, "CurrentParametersTimer", 100, false, [this] { Tick(); }),
      stopTimer_(clock, "LiveStopTimer", LiveValuesPoll::kStopPauseMs, false,
                 [this] { StopWaitOver(true); }) {}

LiveJobState LiveValuesJob::State() const {
  if (stopping_) return LiveJobState::Stopping;
  return poll_.Running() ? LiveJobState::Running : LiveJobState::Stopped;
}

bool LiveValuesJob::Start() {
  if (stopping_) return false;
  tickHeld_ = false;
  link_.Poller().Stop();
  // The values of this run follow those of the last one with a gap, never a steady line.
  history_.NewRun();
  timer_.SetInterval(LiveValuesPoll::kFastPollMs);
  poll_.RequestSent();
  Request();
  // Without a session the request did not go out and the display does not start.
  if (timer_.Enabled()) poll_.Start();
  link_.SetQuiet(true);
  return poll_.Running();
}

void LiveValuesJob::Stop(std::function<void()> then) {
  link_.Poller().Stop();
  StopDisplay();
  // Gives the answer already on its way time to arrive before anything else is asked; the
  // caller's own next step comes first once it had it.
  stopping_ = true;
  if (then) afterStop_.push_front(std::move(then));
  stopTimer_.SetEnabled(false);
  stopTimer_.SetEnabled(true);
}

void LiveValuesJob::AfterStop(std::function<void()> next) {
  if (!stopping_) {
    next();
    return;
  }
  afterStop_.push_back(std::move(next));
}

void LiveValuesJob::EndStopNow() {
  if (stopping_) StopWaitOver(false);
}

void LiveValuesJob::StopWaitOver(bool tickAfter) {
  stopTimer_.SetEnabled(false);
  stopping_ = false;
  // One of them may stop the display again: the rest then waits for that stop.
  while (!stopping_ && !afterStop_.empty()) {
    std::function<void()> next = std::move(afterStop_.front());
    afterStop_.pop_front();
    next();
  }
  if (!stopping_ && std::exchange(tickHeld_, false) && tickAfter && timer_.Enabled()) Tick();
}

void LiveValuesJob::StopDisplay() {
  link_.SetQuiet(false);
  // The timer is left running: its next tick stops it, because the display no longer runs.
  poll_.Stop();
  timer_.SetInterval(LiveValuesPoll::kIdlePollMs);
}

void LiveValuesJob::Request() {
  link_.Poller().Stop();
  if (!SendTagRequest(link_, tag::CmdReadLiveParams)) {
    timer_.SetEnabled(false);
    return;
  }
  poll_.RequestSent();
  timer_.SetEnabled(true);
}

bool LiveValuesJob::Answered() {
  if (!poll_.Running()) {
    // The display was stopped while this answer was on its way.
    timer_.SetEnabled(false);
    link_.Log(LogSuccess, "Параметры считаны из устройства");
    return false;
  }
  Request();
  return true;
}

void LiveValuesJob::SetZeroAngle() {
  if (stopping_) {
    AfterStop([this] { SetZeroAngle(); });
    return;
  }
  Halt();
  link_.Poller().Stop();
  StopDisplay();
  SendTagRequest(link_, tag::CmdSetZeroAngle);
}

void LiveValuesJob::Tick() {
  // A blocked window would run this tick once the stop's wait is over; so does the job.
  if (stopping_) {
    tickHeld_ = true;
    return;
  }
  tickHeld_ = false;
  const bool repeat = poll_.Tick();
  timer_.SetEnabled(poll_.Running());
  if (!link_.SessionOpen()) {
    link_.Log(LogError, "Нет открытых устройств");
    timer_.SetEnabled(false);
    return;
  }
  link_.QueueCommand(adapter::kStringGet);
  // The request or its answer was lost: ask again.
  if (repeat) Request();
}

}  // namespace vx::jobs

namespace vx::jobs {

void LiveValuesJob::Keep(const tag::TagAnswer& answer) {
  switch (answer.kind) {
    case tag::AnswerKind::Live:
      // Only what the display shows: an answer after its stop is not a value of the run.
      if (poll_.Running()) {
        const uint32_t tick = clock_.TickCount();
        // The wall clock at the first value of the history, so that the CSV says when it began.
        if (history_.Samples().empty() && now_) {
          const QDateTime at = now_();
          history_.SetWallClock(tick, at.toMSecsSinceEpoch(), at.offsetFromUtc());
        }
        history_.Add(tick, answer.live);
      }
      break;
    case tag::AnswerKind::ZeroAngleSet:
      history_.MarkZero(clock_.TickCount());
      break;
    case tag::AnswerKind::Settings:
    case tag::AnswerKind::WriteEcho:
      history_.SetSettings(answer.settings);
      break;
    default:
      break;
  }
}

}  // namespace vx::jobs
