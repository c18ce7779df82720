// Calls handed to the thread a mailbox lives on. The calls wait in a list under a lock of our
// own and the thread is woken by a queued call by name, so that what crosses the threads goes
// through that lock, which ThreadSanitizer sees (Qt's own hand-over of a functor it cannot).
#pragma once

#include <QObject>
#include <functional>
#include <mutex>
#include <vector>

namespace vx::cli {

class Mailbox : public QObject {
  Q_OBJECT

 public:
  // After the thread's last delivery (its end is awaited through Qt, which the sanitizer does
  // not see, so the lock says it).
  ~Mailbox() override {
    std::lock_guard<std::mutex> hold(lock_);
    calls_.clear();
  }

  // Runs `call` on this object's thread, after the calls posted before it. Any thread.
  void Post(std::function<void()> call) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      calls_.push_back(std::move(call));
    }
    QMetaObject::invokeMethod(this, "Deliver", Qt::QueuedConnection);
  }

  Q_INVOKABLE void Deliver() {
    std::vector<std::function<void()>> calls;
    {
      std::lock_guard<std::mutex> hold(lock_);
      calls.swap(calls_);
    }
    for (const auto& call : calls) call();
  }

 private:
  std::mutex lock_;
  std::vector<std::function<void()>> calls_;
};

}  // namespace vx::cli
