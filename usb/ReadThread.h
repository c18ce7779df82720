// The I/O worker of an open adapter session. The main thread only queues: text commands in a
// first-in-first-out queue, and one binary block that a newer block replaces. The worker sends
// one item per cycle, text before the block; only a text command is followed by a read, and
// each answer is handed to its owner (the session's dispatcher) while the worker waits.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

class ReadThreadOwner;
namespace vx {
class Clock;
class DriverBackends;
class WorkerHost;
}  // namespace vx
class TDevEntry;

class TReadThread {
 public:
  static constexpr uint32_t kMaxBinaryBlock = 1024;
  static constexpr uint32_t kReceiveRoom = 4096;
  // How long the read after a text command waits for its answer.
  static constexpr uint32_t kReadTimeoutMs = 1000;
  // The module carries out its power switches ("BLE_PWR_OFF", "BLE_PWR_ON") without an answer,
  // or acknowledges them after its own time (about 50 ms to switch off, 300 ms to start up):
  // the read waits that long with a margin for the USB round trip, an FTDI latency timer of 16
  // ms and a slower module, not a whole second, so the next command goes out that much sooner.
  static constexpr uint32_t kPowerOffReadTimeoutMs = 200;
  static constexpr uint32_t kPowerOnReadTimeoutMs = 500;
  // The read time-out after this text command.
  static uint32_t ReadTimeoutFor(std::string_view command);

  TReadThread(ReadThreadOwner& owner, TDevEntry* device);
  ~TReadThread();
  TReadThread(const TReadThread&) = delete;
  TReadThread& operator=(const TReadThread&) = delete;

  // Runs the body on a thread of its own; the owner hears of its end (WorkerThreadEnded).
  void Start();
  // True once the thread's body has returned; Join() then returns at once.
  bool Finished() const;
  void Join();

  TDevEntry* Device;
  // Last text command sent, then the last answer text handed over (8-bit, trimmed).
  std::string LastText;
  // The last block received, every byte of it (at most kReceiveRoom): a payload answer is read
  // from where its keyword stands, however far into the block that is.
  std::vector<uint8_t> RawAnswer;

  // Any thread. Harmless after the worker has ended: the item is dropped.
  void QueueCommand(const std::string& text);
  // A text command that goes out no sooner than the clock's tick `notBefore`: the worker waits
  // for it on its own thread (a session closed at quit keeps its pause off the main thread).
  void QueueCommandAt(const std::string& text, uint32_t notBefore);
  // Blocks above 1024 bytes are refused without a word.
  void QueueBinary(const uint8_t* data, uint32_t length);

  // Whether polling with `text` would be premature: the same text is still queued or is the
  // command whose answer the worker is reading, or a binary block (the request whose answer a
  // poll asks for) has not gone out yet. Any thread.
  bool PollPending(const std::string& text) const;

  // Asks the worker to stop. The text commands queued before the request still go out (a
  // session close queues its last commands right before it), then the worker ends.
  void Terminate();
  // The adapter is gone (a discovery pass no longer lists it): nothing still queued can reach
  // it, so the worker ends after the item in hand instead of sending the queue into the void,
  // each text with its read time-out.
  void Abandon();
  bool Terminated() const;
  // Terminated, and nothing left that was queued before the request.
  bool Finishing() const;
  bool Ended() const;

  // The body, in steps: the program's thread runs them in a loop; tests on a virtual clock
  // step them inline. Begin() opens the adapter and logs the start line (false: ended at
  // once); Cycle() sends one item and hands its answer over (false: nothing was waiting);
  // End() closes the adapter and drops what is still queued.
  bool Begin();
  bool Cycle();
  void End();
  // Writes the next item; true when it was a text command the driver took (a read follows).
  bool TakeNextOutgoing();

 private:
  void Run();

  ReadThreadOwner& owner_;  // called on the main thread only
  vx::DriverBackends& drivers_;
  vx::WorkerHost& workers_;
  vx::Clock& clock_;
  std::function<void()> threadEnded_;
  mutable std::mutex queueLock_;  // QueueLock: guards the queue, the block and the flags
  std::condition_variable wake_;
  struct Queued {
    std::string text;
    std::optional<uint32_t> notBefore;  // the tick before which it must not go out
  };
  std::deque<Queued> commandQueue_;
  std::array<uint8_t, kMaxBinaryBlock> binaryBlock_{};
  uint32_t binaryLength_ = 0;
  std::string inFlight_;  // the text command written and not yet answered or timed out
  bool terminated_ = false;
  bool ended_ = false;
  bool sentSomething_ = false;
  size_t drainLeft_ = 0;  // commands still to send after the stop request
  bool finished_ = false;
  std::vector<uint8_t> buffer_;
  std::thread thread_;
};
