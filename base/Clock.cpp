#include "Clock.h"

#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <thread>

namespace vx {

// ---------------------------------------------------------------------------------------------
// FormTimer

FormTimer::FormTimer(Clock& clock, std::string name, uint32_t intervalMs, bool enabled,
                     std::function<void()> onTimer)
    : clock_(clock),
      name_(std::move(name)),
      interval_(intervalMs),
      enabled_(enabled),
      onTimer_(std::move(onTimer)) {
  clock_.TimerChanged(*this);
}

FormTimer::~FormTimer() {
  clock_.TimerDestroyed(*this);
}

void FormTimer::SetInterval(uint32_t ms) {
  if (ms == interval_) return;
  interval_ = ms;
  clock_.TimerChanged(*this);
}

void FormTimer::SetEnabled(bool on) {
  if (on == enabled_) return;
  enabled_ = on;
  clock_.TimerChanged(*this);
}

void FormTimer::SetOnTimer(std::function<void()> handler) {
  onTimer_ = std::move(handler);
}

void FormTimer::Fire() {
  if (onTimer_) onTimer_();
}

// ---------------------------------------------------------------------------------------------
// SystemClock

namespace {

struct QtTimerBackend : FormTimer::Backend {
  QTimer timer;
};

class RealClock : public Clock {
 public:
  uint32_t TickCount() override {
    using namespace std::chrono;
    return static_cast<uint32_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
  }
  void Sleep(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
  void TimerChanged(FormTimer& t) override {
    if (!t.backend) {
      auto b = std::make_unique<QtTimerBackend>();
      b->timer.setTimerType(Qt::PreciseTimer);
      FormTimer* self = &t;
      QObject::connect(&b->timer, &QTimer::timeout, [self] { self->Fire(); });
      t.backend = std::move(b);
    }
    auto& qt = static_cast<QtTimerBackend&>(*t.backend).timer;
    if (t.Enabled() && t.Interval() > 0)
      qt.start(static_cast<int>(t.Interval()));
    else
      qt.stop();
  }
  void TimerDestroyed(FormTimer& t) override { t.backend.reset(); }
  void Post(QObject* context, std::function<void()> fn) override {
    QMetaObject::invokeMethod(context, std::move(fn), Qt::QueuedConnection);
  }
};

}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

// ---------------------------------------------------------------------------------------------
// VirtualClock

struct VirtualClock::Entry {
  FormTimer* timer;
  uint64_t due;
  uint64_t seq;  // arming order breaks ties between timers due at the same moment
  bool active;
};

struct VirtualClock::Posted {
  QPointer<QObject> context;
  bool hasContext;
  std::function<void()> fn;
  uint64_t due;
  uint64_t seq;
};

VirtualClock::VirtualClock(uint64_t startMs) : now_(startMs) {}

void VirtualClock::Post(QObject* context, std::function<void()> fn) {
  posted_.push_back(std::make_shared<Posted>(
      Posted{QPointer<QObject>(context), context != nullptr, std::move(fn), now_, ++seq_}));
}

bool VirtualClock::HasPosted() const {
  return !posted_.empty();
}

bool VirtualClock::RunOnePosted(uint64_t limit) {
  // The earliest posted call that is not later than the earliest due timer.
  auto best = posted_.end();
  for (auto it = posted_.begin(); it != posted_.end(); ++it)
    if ((*it)->due <= limit && (best == posted_.end() || (*it)->seq < (*best)->seq)) best = it;
  if (best == posted_.end()) return false;
  Entry* timer = NextDue(limit);
  if (timer &&
      (timer->due < (*best)->due || (timer->due == (*best)->due && timer->seq < (*best)->seq)))
    return false;
  std::shared_ptr<Posted> call = *best;
  posted_.erase(best);
  now_ = std::max(now_, call->due);
  if (!call->hasContext || call->context) {
    ++inHandler_;
    call->fn();
    --inHandler_;
  }
  RunIdleHook();
  return true;
}

VirtualClock::~VirtualClock() {
  for (Entry* e : timers_) delete e;
}

void VirtualClock::Sleep(uint32_t ms) {
  now_ += ms;
  slept_ += ms;
  if (inHandler_ > 0 && !inHook_) handlersSlept_ += ms;
}

void VirtualClock::TimerChanged(FormTimer& timer) {
  auto it =
      std::find_if(timers_.begin(), timers_.end(), [&](Entry* e) { return e->timer == &timer; });
  Entry* e = it == timers_.end() ? timers_.emplace_back(new Entry{&timer, 0, 0, false}) : *it;
  e->active = timer.Enabled() && timer.Interval() > 0;
  e->due = now_ + timer.Interval();
  e->seq = ++seq_;
}

void VirtualClock::TimerDestroyed(FormTimer& timer) {
  auto it =
      std::find_if(timers_.begin(), timers_.end(), [&](Entry* e) { return e->timer == &timer; });
  if (it != timers_.end()) {
    delete *it;
    timers_.erase(it);
  }
}

VirtualClock::Entry* VirtualClock::NextDue(uint64_t limit) {
  Entry* best = nullptr;
  for (Entry* e : timers_) {
    if (!e->active || e->due > limit) continue;
    if (!best || e->due < best->due || (e->due == best->due && e->seq < best->seq)) best = e;
  }
  return best;
}

int VirtualClock::Advance(uint64_t ms) {
  const uint64_t target = now_ + ms;
  int fired = 0;
  for (;;) {
    if (RunOnePosted(target)) {
      ++fired;
      continue;
    }
    Entry* e = NextDue(target);
    if (!e) break;
    now_ = std::max(now_, e->due);
    // A timer that fell due during a blocking sleep fires once, late, and counts anew from now.
    e->due = now_ + e->timer->Interval();
    e->seq = ++seq_;
    FormTimer* t = e->timer;  // the entry may go away while the handler runs
    ++inHandler_;
    t->Fire();
    --inHandler_;
    ++fired;
    RunIdleHook();
  }
  now_ = std::max(now_, target);
  return fired;
}

bool VirtualClock::AdvanceUntil(const std::function<bool()>& pred, uint64_t maxMs,
                                uint64_t stepMs) {
  const uint64_t end = now_ + maxMs;
  while (!pred()) {
    if (now_ >= end) return false;
    Advance(std::min(stepMs, end - now_));
  }
  return true;
}

void VirtualClock::RunIdleHook() {
  if (!idleHook_ || inHook_) return;
  inHook_ = true;
  idleHook_();
  inHook_ = false;
}

}  // namespace vx
