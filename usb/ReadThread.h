// The I/O worker of an open adapter session. The main thread only queues: text commands in a
// first-in-first-out queue, and one binary block that a newer block replaces. The worker sends
// one item per cycle, text before the block; only a text command is followed by a read, and
// each answer is handed to the window's dispatcher while the worker waits.
#pragma once

#include <QThread>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

class TDevEntry;
class TMainForm;

class TReadThread : public QThread {
  Q_OBJECT

 public:
  static constexpr uint32_t kMaxBinaryBlock = 1024;
  static constexpr uint32_t kReceiveRoom = 4096;
  static constexpr uint32_t kReadTimeoutMs = 1000;
  static constexpr size_t kRawAnswerSize = 100;

  TReadThread(TMainForm& form, TDevEntry* device);
  ~TReadThread() override;

  TDevEntry* Device;
  // Last text command sent, then the last answer text handed over (8-bit, trimmed).
  std::string LastText;
  // Copy of the first 100 bytes of the last block received, and its length modulo 256.
  std::array<uint8_t, kRawAnswerSize> RawAnswer{};
  uint8_t RawLength = 0;

  // Any thread. Harmless after the worker has ended: the item is dropped.
  void QueueCommand(const std::string& text);
  // Blocks above 1024 bytes are refused without a word.
  void QueueBinary(const uint8_t* data, uint32_t length);

  void Terminate();
  bool Terminated() const;
  bool Ended() const;

  // The body, in steps: the program's thread runs them in a loop; tests on a virtual clock
  // step them inline. Begin() opens the adapter and logs the start line (false: ended at
  // once); Cycle() sends one item and hands its answer over (false: nothing was waiting);
  // End() closes the adapter and drops what is still queued.
  bool Begin();
  bool Cycle();
  void End();
  // Writes the next item; true when it was a text command (a read follows).
  bool TakeNextOutgoing();

 protected:
  void run() override;

 private:
  TMainForm& form_;
  mutable std::mutex queueLock_;  // QueueLock: guards the queue, the block and the flags
  std::condition_variable wake_;
  std::deque<std::string> commandQueue_;
  std::array<uint8_t, kMaxBinaryBlock> binaryBlock_{};
  uint32_t binaryLength_ = 0;
  bool terminated_ = false;
  bool ended_ = false;
  bool sentSomething_ = false;
  std::vector<uint8_t> buffer_;
};
