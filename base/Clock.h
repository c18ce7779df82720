// Time seam: every tick count, sleep and form timer of the program goes through a Clock.
// The program runs on SystemClock (monotonic time, real sleeps for the workers, QTimer); tests
// run on a VirtualClock that they advance by hand, so long waits cost nothing and every run is
// the same.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QObject;

namespace vx {

class FormTimer;

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since an arbitrary start; wraps like a 32-bit tick counter.
  virtual uint32_t TickCount() = 0;
  // Blocks the calling thread: the workers' own waits (a driver's poll step, a command due
  // later). Nothing on the main thread sleeps; its waits are timers.
  virtual void Sleep(uint32_t ms) = 0;

  // Called by FormTimer whenever its interval, enabled state or handler changes.
  virtual void TimerChanged(FormTimer& timer) = 0;
  virtual void TimerDestroyed(FormTimer& timer) = 0;

  // Runs fn later on the main thread, after what is already due (a posted message).
  // `context` going away first cancels the call.
  virtual void Post(QObject* context, std::function<void()> fn) = 0;
};

// Monotonic clock with real sleeps; form timers are QTimers on the thread that owns them.
Clock& SystemClock();

// A form timer: interval, enabled flag and a handler, like the timer component of a window
// design. Enabling an enabled timer or setting the same interval changes nothing; switching it
// off and on again, or changing the interval of a running timer, starts the count anew.
class FormTimer {
 public:
  FormTimer(Clock& clock, std::string name, uint32_t intervalMs, bool enabled,
            std::function<void()> onTimer = {});
  ~FormTimer();
  FormTimer(const FormTimer&) = delete;
  FormTimer& operator=(const FormTimer&) = delete;

  const std::string& Name() const { return name_; }
  uint32_t Interval() const { return interval_; }
  bool Enabled() const { return enabled_; }
  void SetInterval(uint32_t ms);
  void SetEnabled(bool on);
  void SetOnTimer(std::function<void()> handler);
  bool HasHandler() const { return static_cast<bool>(onTimer_); }

  // Runs the handler once (what the clock does when the timer is due).
  void Fire();

  // Opaque per-clock data (the QTimer of the system clock, the due time of the virtual one).
  struct Backend {
    virtual ~Backend() = default;
  };
  std::unique_ptr<Backend> backend;

 private:
  Clock& clock_;
  std::string name_;
  uint32_t interval_;
  bool enabled_;
  std::function<void()> onTimer_;
};

// Virtual time for tests. Sleep() moves time on without firing timers (a blocked main thread
// cannot run them); Advance() moves time on and fires every timer that falls due, in order of
// due time, each at most once per due point, the way a message loop would.
class VirtualClock : public Clock {
 public:
  explicit VirtualClock(uint64_t startMs = 100000);
  ~VirtualClock() override;

  uint32_t TickCount() override { return static_cast<uint32_t>(now_); }
  void Sleep(uint32_t ms) override;
  void TimerChanged(FormTimer& timer) override;
  void TimerDestroyed(FormTimer& timer) override;
  void Post(QObject* context, std::function<void()> fn) override;

  uint64_t Now() const { return now_; }
  // True when a posted call waits.
  bool HasPosted() const;
  // Advances time by ms, firing due timers. Returns how many timer handlers ran.
  int Advance(uint64_t ms);
  // Advances in steps until pred() holds or maxMs passed; true when pred() held.
  bool AdvanceUntil(const std::function<bool()>& pred, uint64_t maxMs, uint64_t stepMs = 1);
  // Called after every timer handler that Advance() runs, e.g. to let inline workers run.
  void SetIdleHook(std::function<void()> hook) { idleHook_ = std::move(hook); }
  // Total time spent in Sleep() since construction (what main-thread pauses cost).
  uint64_t SleptMs() const { return slept_; }
  // The part of it spent while a timer handler or a posted call ran: the main thread blocked
  // in an event's handler (an inline worker stepped by the idle hook is not counted).
  uint64_t HandlersSleptMs() const { return handlersSlept_; }

 private:
  struct Entry;
  struct Posted;
  Entry* NextDue(uint64_t limit);
  bool RunOnePosted(uint64_t limit);
  void RunIdleHook();

  uint64_t now_;
  uint64_t slept_ = 0;
  uint64_t handlersSlept_ = 0;
  uint64_t seq_ = 0;
  bool inHook_ = false;
  int inHandler_ = 0;
  std::vector<Entry*> timers_;
  std::vector<std::shared_ptr<Posted>> posted_;
  std::function<void()> idleHook_;
};

}  // namespace vx
