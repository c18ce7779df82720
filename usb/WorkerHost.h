// How the two workers (adapter discovery and adapter I/O) run: on threads of their own in the
// program, or stepped inline on the main thread in tests that run on a virtual clock.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

class QObject;
class QThread;

namespace vx {

class WorkerHost {
 public:
  virtual ~WorkerHost() = default;
  // True when worker bodies are run by the main thread itself.
  virtual bool Inline() const = 0;
  // The synchronous hand-over: runs fn on the main thread and waits until it has run. Once the
  // window shuts down it returns false at once and fn does not run.
  virtual bool RunOnMain(const std::function<void()>& fn) = 0;
  // Main thread, at tear-down: workers waiting in a hand-over, or about to, go on at once.
  virtual void Shutdown() = 0;
  virtual bool ShuttingDown() const = 0;
};

// Hand-overs are queued to `mainObject`'s thread; the worker waits for them.
std::unique_ptr<WorkerHost> MakeThreadedHost(QObject* mainObject);
// Hand-overs are plain calls; the caller steps the workers.
std::unique_ptr<WorkerHost> MakeInlineHost();

}  // namespace vx
