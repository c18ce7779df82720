/*
 * Two ways to carry a worker's call onto the main thread behind one interface. The threaded host
 * queues the function, posts a wake-up and blocks the worker until the main thread has run it or
 * shutdown begins; this needs a running event loop there. The inline host simply calls the
 * function. After shutdown both refuse new calls by returning false.
 */
#include "WorkerHost.h"

#include <QObject>
#include <QThread>
#include <atomic>
#include <deque>

namespace vx {

namespace {

// Hand-overs wait in a queue of our own under our own mutex; Qt's event queue only carries the
// wake-up, so every piece of data crosses between the threads under that mutex.
class MainThreadRunner : public QObject {
  Q_OBJECT

 public:
  struct Call {
    std::function<void()> fn;
    bool done = false;
  };

  explicit MainThreadRunner(QObject* mainObject) { moveToThread(mainObject->thread()); }

  bool Run(const std::function<void()>& fn) {
    // Queuing here and then waiting would deadlock, as this thread is the one that must run
    // RunPending.
    if (QThread::currentThread() == thread()) {
      if (shutdown_) return false;
      fn();
      return true;
    }
    // Shared ownership keeps the call alive for RunPending even if shutdown has already released
    // the waiting worker.
    auto call = std::make_shared<Call>();
    call->fn = fn;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (shutdown_) return false;
      pending_.push_back(call);
    }
    QMetaObject::invokeMethod(this, "RunPending", Qt::QueuedConnection);
    std::unique_lock<std::mutex> lock(mutex_);
    // All waiters share one condition variable, so each checks its own call's flag after a
    // wake-up.
    cv_.wait(lock, [&] { return call->done || shutdown_; });
    return call->done;
  }

  void Shutdown() {
    std::lock_guard<std::mutex> lock(mutex_);
    shutdown_ = true;
    pending_.clear();
    cv_.notify_all();
  }

  bool ShuttingDown() const { return shutdown_; }

  Q_INVOKABLE void RunPending() {
    // One wake-up drains the queue: with two calls pending, the first runs both and the second
    // finds nothing.
    for (;;) {
      std::shared_ptr<Call> call;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (shutdown_ || pending_.empty()) return;
        call = pending_.front();
        pending_.pop_front();
      }
      // Run without the mutex, which is not recursive, so fn may itself call Shutdown and other
      // workers can still queue.
      call->fn();
      std::lock_guard<std::mutex> lock(mutex_);
      call->done = true;
      cv_.notify_all();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Call>> pending_;
  // Atomic because ShuttingDown and the main-thread path of Run read it without the mutex.
  std::atomic<bool> shutdown_{false};
};

class ThreadedHost : public WorkerHost {
 public:
  explicit ThreadedHost(QObject* mainObject) : runner_(mainObject) {}
  bool Inline() const override { return false; }
  bool RunOnMain(const std::function<void()>& fn) override { return runner_.Run(fn); }
  void Shutdown() override { runner_.Shutdown(); }
  bool ShuttingDown() const override { return runner_.ShuttingDown(); }

 private:
  MainThreadRunner runner_;
};

class InlineHost : public WorkerHost {
 public:
  bool Inline() const override { return true; }
  bool RunOnMain(const std::function<void()>& fn) override {
    if (shutdown_) return false;
    fn();
    return true;
  }
  void Shutdown() override { shutdown_ = true; }
  bool ShuttingDown() const override { return shutdown_; }

 private:
  bool shutdown_ = false;
};

}  // namespace

// Only the thread of mainObject is used, during construction; the pointer is not kept.
std::unique_ptr<WorkerHost> MakeThreadedHost(QObject* mainObject) {
  return std::make_unique<ThreadedHost>(mainObject);
}

std::unique_ptr<WorkerHost> MakeInlineHost() { return std::make_unique<InlineHost>(); }

}  // namespace vx

#include "WorkerHost.moc"
