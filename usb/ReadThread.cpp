#include "ReadThread.h"

#include <QString>
#include <algorithm>
#include <chrono>
#include <cstring>

#include "Drivers.h"
#include "Structs.h"
#include "WorkerHost.h"
#include "WorkerOwners.h"
#include "base/LogLevel.h"
#include "base/Text.h"

TReadThread::TReadThread(ReadThreadOwner& owner, TDevEntry* device)
    : Device(device),
      owner_(owner),
      drivers_(owner.Drivers()),
      workers_(owner.Workers()),
      clock_(owner.clock()),
      threadEnded_(owner.ThreadEndNotice()) {}

TReadThread::~TReadThread() { Join(); }

void TReadThread::Start() {
  thread_ = std::thread([this] {
    Run();
    {
      std::lock_guard<std::mutex> lock(queueLock_);
      finished_ = true;
    }
    threadEnded_();
  });
}

bool TReadThread::Finished() const {
  std::lock_guard<std::mutex> lock(queueLock_);
  return finished_;
}

void TReadThread::Join() {
  if (thread_.joinable()) thread_.join();
}

void TReadThread::QueueCommand(const std::string& text) {
  std::lock_guard<std::mutex> lock(queueLock_);
  if (ended_) return;
  commandQueue_.push_back({text, std::nullopt});
  wake_.notify_all();
}

void TReadThread::QueueCommandAt(const std::string& text, uint32_t notBefore) {
  std::lock_guard<std::mutex> lock(queueLock_);
  if (ended_) return;
  commandQueue_.push_back({text, notBefore});
  wake_.notify_all();
}

void TReadThread::QueueBinary(const uint8_t* data, uint32_t length) {
  if (length > kMaxBinaryBlock) return;
  std::lock_guard<std::mutex> lock(queueLock_);
  if (ended_) return;
  binaryBlock_.fill(0);
  if (length) std::memcpy(binaryBlock_.data(), data, length);
  binaryLength_ = length;
  wake_.notify_all();
}

bool TReadThread::PollPending(const std::string& text) const {
  std::lock_guard<std::mutex> lock(queueLock_);
  return binaryLength_ != 0 || inFlight_ == text ||
         std::any_of(commandQueue_.begin(), commandQueue_.end(),
                     [&text](const Queued& q) { return q.text == text; });
}

void TReadThread::Terminate() {
  std::lock_guard<std::mutex> lock(queueLock_);
  if (!terminated_) drainLeft_ = commandQueue_.size();
  terminated_ = true;
  wake_.notify_all();
}

void TReadThread::Abandon() {
  std::lock_guard<std::mutex> lock(queueLock_);
  terminated_ = true;
  drainLeft_ = 0;
  wake_.notify_all();
}

bool TReadThread::Finishing() const {
  std::lock_guard<std::mutex> lock(queueLock_);
  return terminated_ && drainLeft_ == 0;
}

bool TReadThread::Terminated() const {
  std::lock_guard<std::mutex> lock(queueLock_);
  return terminated_;
}

bool TReadThread::Ended() const {
  std::lock_guard<std::mutex> lock(queueLock_);
  return ended_;
}

uint32_t TReadThread::ReadTimeoutFor(std::string_view command) {
  if (command == "BLE_PWR_OFF") return kPowerOffReadTimeoutMs;
  if (command == "BLE_PWR_ON") return kPowerOnReadTimeoutMs;
  return kReadTimeoutMs;
}

bool TReadThread::Begin() {
  if (!Device || !drivers_.OpenAdapter(*Device)) return false;
  // Short answers of an FTDI chip come sooner with its latency timer at 2 ms; a library without
  // the call still works, the answers only come later.
  const bool tellNoLatencyCall =
      drivers_.SetSessionLatency(*Device) == vx::DriverBackends::SessionLatency::NoFtdiCall &&
      drivers_.FirstTellOfMissingLatencyCall();
  workers_.RunOnMain([this, tellNoLatencyCall] {
    owner_.LogLine(vx::LogInfo, 0, QStringLiteral("Адаптер RI Darez - USB подключен"));
    if (tellNoLatencyCall)
      owner_.LogLine(vx::LogInfo, 0,
                    QStringLiteral("В драйвере FTDI нет FT_SetLatencyTimer: таймер задержки "
                                   "адаптера остается прежним (обычно 16 мс), ответы адаптера "
                                   "приходят позже"));
  });
  buffer_.assign(kReceiveRoom + 1, 0);
  return true;
}

bool TReadThread::TakeNextOutgoing() {
  std::string text;
  std::optional<uint32_t> notBefore;
  bool took = false;
  {
    std::lock_guard<std::mutex> lock(queueLock_);
    if (terminated_) {
      // Stopping: only what was queued before the request goes out.
      if (drainLeft_ == 0 || commandQueue_.empty()) {
        drainLeft_ = 0;
        sentSomething_ = false;
        return false;
      }
      --drainLeft_;
      text = std::move(commandQueue_.front().text);
      notBefore = commandQueue_.front().notBefore;
      commandQueue_.pop_front();
      took = true;
    } else if (!commandQueue_.empty()) {
      text = std::move(commandQueue_.front().text);
      notBefore = commandQueue_.front().notBefore;
      commandQueue_.pop_front();
      inFlight_ = text;
      took = true;
    } else if (binaryLength_ != 0) {
      // The block goes out under the lock: a block queued meanwhile waits for this write.
      drivers_.WriteAdapter(*Device, binaryBlock_.data(), binaryLength_);
      binaryLength_ = 0;
      took = true;
    }
  }
  sentSomething_ = took;
  if (text.empty()) return false;  // an empty text is dropped unsent
  if (notBefore) {
    // Ticks wrap: the distance to the due tick, read as signed.
    const auto left = static_cast<int32_t>(*notBefore - clock_.TickCount());
    if (left > 0) clock_.Sleep(static_cast<uint32_t>(left));
  }
  LastText = text;
  // A text the driver refused never reached the adapter: no answer can come, and waiting a
  // read time-out for it (an unplugged adapter refuses every write) only delays the notice
  // that the adapter has gone.
  return drivers_.WriteAdapter(*Device, reinterpret_cast<const uint8_t*>(text.data()),
                               static_cast<uint32_t>(text.size()));
}

namespace {

constexpr std::string_view kWriteAck = "BLE_NOTIF_SEND_OK\r\n";

// Bytes that are nothing but the module's acknowledgements of DFU writes.
bool OnlyWriteAcks(const uint8_t* bytes, uint32_t n) {
  if (n == 0 || n % kWriteAck.size() != 0) return false;
  for (uint32_t at = 0; at < n; at += static_cast<uint32_t>(kWriteAck.size()))
    if (std::memcmp(bytes + at, kWriteAck.data(), kWriteAck.size()) != 0) return false;
  return true;
}

}  // namespace

bool TReadThread::Cycle() {
  uint32_t n = 0;
  if (TakeNextOutgoing()) {
    const uint32_t timeout = ReadTimeoutFor(LastText);
    n = drivers_.ReadAdapter(*Device, buffer_.data(), timeout, kReceiveRoom,
                             vx::AdapterAnswerWhole);
    // The module acknowledges each DFU write ("BLE_NOTIF_SEND_OK"), and the block is not read
    // after: its acknowledgement comes in front of the next command's answer, sometimes alone
    // in a read. The command's own answer is still to come then; without it here the answers
    // would run one read behind their commands (a status poll answered twice).
    for (int more = 0; more < 4 && n < kReceiveRoom && OnlyWriteAcks(buffer_.data(), n); ++more)
      n += drivers_.ReadAdapter(*Device, buffer_.data() + n, timeout, kReceiveRoom - n,
                                vx::AdapterAnswerWhole);
  }
  {
    std::lock_guard<std::mutex> lock(queueLock_);
    inFlight_.clear();  // answered (handed over next) or timed out
  }
  if (n == 0) return sentSomething_;
  n = std::min(n, kReceiveRoom);
  buffer_[n] = 0;
  RawAnswer.assign(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
  LastText = vx::TrimControl(std::string_view(reinterpret_cast<const char*>(buffer_.data())));
  workers_.RunOnMain([this] { owner_.AnswerRead(LastText, RawAnswer); });
  return true;
}

void TReadThread::End() {
  if (Device) drivers_.CloseAdapter(*Device);
  std::lock_guard<std::mutex> lock(queueLock_);
  commandQueue_.clear();
  binaryLength_ = 0;
  ended_ = true;
  buffer_.clear();
  buffer_.shrink_to_fit();
}

void TReadThread::Run() {
  if (Begin()) {
    while (!Finishing()) {
      if (Cycle()) continue;
      // Nothing to send: sleep until something is queued or the session closes.
      std::unique_lock<std::mutex> lock(queueLock_);
      wake_.wait_for(lock, std::chrono::milliseconds(100), [this] {
        return terminated_ || !commandQueue_.empty() || binaryLength_ != 0;
      });
    }
  }
  End();
}
