// One adapter discovery pass: lists the adapters of both back-ends, marks known ones that are
// gone and identifies new ones by their version dialogue. Runs on a thread of its own; every
// log line and window update is handed to the main thread, which merges the result at the end.
#pragma once

#include <QString>
#include <atomic>
#include <functional>
#include <mutex>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

class DiscoveryOwner;
namespace vx {
class Clock;
class DriverBackends;
class WorkerHost;
}  // namespace vx
class TDevEntry;

class TReadVersion {
 public:
  // Outcome of the last probe.
  enum : int32_t { ProbeOk = 0, ProbeOpenFailed = 7, ProbeNotIdentified = 8 };

  explicit TReadVersion(DiscoveryOwner& owner);
  ~TReadVersion();
  TReadVersion(const TReadVersion&) = delete;
  TReadVersion& operator=(const TReadVersion&) = delete;

  // Runs the pass on a thread of its own; the owner hears of its end (WorkerThreadEnded).
  void Start();
  bool Finished() const { return finished_; }
  void Join();

  // The pass itself (the thread body).
  void Execute();
  // Stops waiting at the next step; used at tear-down.
  void Abort() { abort_ = true; }

  // printf-style line "Прибор %d: " + text, appended on the main thread while the pass waits.
  void ThreadLog(int level, int number, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
  void ThreadLogText(int level, int number, const QString& text);

  bool ProbeAdapter(TDevEntry& entry);
  bool IdentifyAdapter(TDevEntry& entry);

  uint32_t StartTick = 0;
  QString LogText;
  uint8_t LogLevel = 0;
  int32_t LogNumber = 0;
  std::vector<TDevEntry*> NewList;  // owned until the window merges them
  int32_t ErrorCode = 0;
  int32_t LastAnswerCode = 0;
  uint32_t Elapsed = 0;

 private:
  uint32_t Talk(TDevEntry& entry, const char* command, uint32_t timeoutMs, uint8_t* buffer);
  void Wait(uint32_t ms);
  void LogException(const char* what);

  DiscoveryOwner& owner_;  // called on the main thread only
  vx::DriverBackends& drivers_;
  vx::WorkerHost& workers_;
  vx::Clock& clock_;
  std::vector<TDevEntry*>& known_;
  std::recursive_mutex& knownLock_;
  std::function<void()> threadEnded_;
  std::atomic<bool> abort_{false};
  std::atomic<bool> finished_{false};
  std::thread thread_;

 public:
  // Held by the pass while it runs; the window takes it before reading the results.
  std::mutex ResultLock;
};
