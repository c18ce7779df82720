#include "WorkerHost.h"

#include <QObject>
#include <QPointer>
#include <QThread>
#include <atomic>

namespace vx {

namespace {

class ThreadedHost : public WorkerHost {
 public:
  explicit ThreadedHost(QObject* mainObject) : main_(mainObject) {}

  bool Inline() const override { return false; }

  bool RunOnMain(const std::function<void()>& fn) override {
    if (QThread::currentThread() == main_->thread()) {
      if (shutdown_) return false;
      fn();
      return true;
    }
    struct Call {
      bool done = false;
    };
    auto call = std::make_shared<Call>();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (shutdown_) return false;
    }
    QMetaObject::invokeMethod(
        main_,
        [this, call, fn] {
          {
            std::lock_guard<std::mutex> lock(mutex_);
            if (shutdown_) return;
          }
          fn();
          std::lock_guard<std::mutex> lock(mutex_);
          call->done = true;
          cv_.notify_all();
        },
        Qt::QueuedConnection);
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return call->done || shutdown_; });
    return call->done;
  }

  void Shutdown() override {
    std::lock_guard<std::mutex> lock(mutex_);
    shutdown_ = true;
    cv_.notify_all();
  }

  bool ShuttingDown() const override { return shutdown_; }

 private:
  QObject* main_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::atomic<bool> shutdown_{false};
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

std::unique_ptr<WorkerHost> MakeThreadedHost(QObject* mainObject) {
  return std::make_unique<ThreadedHost>(mainObject);
}

std::unique_ptr<WorkerHost> MakeInlineHost() { return std::make_unique<InlineHost>(); }

}  // namespace vx
