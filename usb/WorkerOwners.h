// What the two adapter workers need from whoever runs them: the drivers, the way onto the main
// thread, the event log, and someone to take what they find and to hear of their end. The
// workers know nothing else of their owner.
//
// A worker takes what its own thread uses (drivers, main-thread host, clock, adapter list and
// the end notice) once, when it is made on the main thread: its thread never calls the owner,
// whose tear-down may already be under way while the worker finishes. Everything else it hands
// to the main thread, where the owner is called.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

class QString;
class TDevEntry;

namespace vx {
class Clock;
class DriverBackends;
class WorkerHost;
}  // namespace vx

// What both workers take from their owner when they are made: the drivers, the way onto the main
// thread, and the notice their thread gives as its last act.
class WorkerOwner {
 public:
  virtual vx::DriverBackends& Drivers() = 0;
  virtual vx::WorkerHost& Workers() = 0;
  // What the worker's thread calls as its last act: it hands the news to the owner's own thread
  // without waiting, and is dropped there if the owner has gone.
  virtual std::function<void()> ThreadEndNotice() = 0;

 protected:
  ~WorkerOwner() = default;
};

// The I/O worker of an adapter session.
class ReadThreadOwner : public WorkerOwner {
 public:
  // The clock a timed command waits on (QueueCommandAt), on the worker's thread.
  virtual vx::Clock& clock() = 0;
  // Main thread: a line of the event log.
  virtual void LogLine(int level, int number, const QString& text) = 0;
  // Main thread, while the worker waits: the answer it read, as text (8-bit, trimmed) and every
  // byte of the block (valid during the call).
  virtual void AnswerRead(const std::string& text, std::span<const uint8_t> raw) = 0;

 protected:
  ~ReadThreadOwner() = default;
};

// A discovery pass: it lists the adapters, marks the known ones that went, identifies new ones.
class DiscoveryOwner : public WorkerOwner {
 public:
  virtual vx::Clock& clock() = 0;
  // The adapters known so far, guarded by the lock while the pass reads and marks them.
  virtual std::vector<TDevEntry*>& KnownAdapters() = 0;
  virtual std::recursive_mutex& KnownAdaptersLock() = 0;
  // Main thread: a line for the event log, as it stands.
  virtual void AppendLogLine(const QString& text, int level) = 0;
  // Main thread: the firmware numbers of an adapter being identified (its USB side, then its
  // Bluetooth module).
  virtual void AdapterFirmwareRead(int32_t usbNumber) = 0;
  virtual void AdapterModuleFirmwareRead(uint16_t bleNumber) = 0;

 protected:
  ~DiscoveryOwner() = default;
};
