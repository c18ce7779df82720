// Live tilt-sensor values: while the display runs, each answer asks for the next set, and a poll
// timer fetches the answers (every 50 ms; every 2 s once the display is stopped, and then its
// next tick switches it off). A request whose answer has not come after ten ticks is sent again.
#pragma once

#include <cstdint>

namespace vx::tag {

enum class LiveState : int { Stopped, Running };

class LiveValuesPoll {
 public:
  static constexpr uint32_t kFastPollMs = 50;
  static constexpr uint32_t kIdlePollMs = 2000;
  // Ticks without an answer after which the request is sent again (about 550 ms at 50 ms).
  static constexpr int kRepeatAfterTicks = 10;
  // After the display stops: time for the answer already on its way before anything else.
  static constexpr uint32_t kStopPauseMs = 2100;

  void Start() { state_ = LiveState::Running; }
  void Stop() { state_ = LiveState::Stopped; }
  LiveState State() const { return state_; }
  bool Running() const { return state_ == LiveState::Running; }
  // A request for live values went out: the count of ticks without its answer starts anew.
  void RequestSent() { ticksWithoutAnswer_ = 0; }
  // A tick of the poll timer; true when the request is to be sent again (it or its answer was
  // lost while the display runs).
  bool Tick() {
    if (++ticksWithoutAnswer_ <= kRepeatAfterTicks) return false;
    ticksWithoutAnswer_ = 0;
    return Running();
  }
  int TicksWithoutAnswer() const { return ticksWithoutAnswer_; }

 private:
  LiveState state_ = LiveState::Stopped;
  int ticksWithoutAnswer_ = 0;
};

}  // namespace vx::tag
