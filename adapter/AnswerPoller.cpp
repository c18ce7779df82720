#include "adapter/AnswerPoller.h"

#include <algorithm>

#include "adapter/Commands.h"
#include "base/Clock.h"

namespace vx::adapter {

namespace {

// A tick that finds the last poll (or the request) still on its way looks again this soon, so
// the next poll follows its answer closely even over a slow read.
constexpr uint32_t kRecheckMs = 5;

}  // namespace

PollTiming ReadyTiming(Awaited what) {
  switch (what) {
    case Awaited::TagAnswer:
      return {kTagAnswerMs + kUsbRoundTripMs, 20, 4};
    case Awaited::DfuResponse:
      // The bootloader answers at the connection event after the request; a flash erase
      // (the response to Start DFU comes after it) takes longer, which the back-off follows.
      return {kConnectionIntervalMs + kUsbRoundTripMs, 20, 4};
    case Awaited::DfuReceipt:
      // A receipt leaves at the connection event after the one that brought its packet: polled
      // every 5 ms over the usual spread of one to three events, more slowly after. The first
      // poll follows the receipts seen (AnswerPoller::ReceiptFirstPollMs), never before this.
      return {kEarliestReceiptMs, kFixedStreamPollMs, 8};
    case Awaited::Connection:
      return {kModuleConnectMs + 2 * kConnectionIntervalMs, 20, 4};
    case Awaited::Nothing:
      break;
  }
  return {kFixedPollMs, kFixedPollMs, 1};
}

uint32_t ScanPollMs(PollSchedule schedule, uint32_t sinceScanMs, bool tagListed) {
  if (schedule == PollSchedule::Fixed || tagListed || sinceScanMs >= kFreshScanMs)
    return kFixedPollMs;
  return kFreshScanPollMs;
}

const char* PollCommand(Awaited what) {
  switch (what) {
    case Awaited::DfuResponse:
    case Awaited::DfuReceipt:
      return kNotificationGet;
    case Awaited::Connection:
      return kConnectionStatus;
    case Awaited::TagAnswer:
    case Awaited::Nothing:
      break;
  }
  return kStringGet;
}

AnswerPoller::AnswerPoller(Clock& clock, FormTimer& timer, Link& link)
    : clock_(clock), timer_(timer), link_(link) {}

uint32_t AnswerPoller::LimitMs() {
  return awaited_ == Awaited::DfuReceipt ? kReceiptWaitMs : link_.AnswerWaitMs();
}

void AnswerPoller::Await(Awaited what) {
  // A new link may be granted another connection interval.
  if (what == Awaited::Connection) ForgetReceipts();
  // The fixed schedule leaves a connection to the scan poller's second, as it always did.
  if (what == Awaited::Nothing ||
      (what == Awaited::Connection && schedule_ == PollSchedule::Fixed)) {
    Stop();
    return;
  }
  awaited_ = what;
  state_ = PollerState::Early;
  since_ = clock_.TickCount();
  polls_ = 0;
  for (int& second : lineSecond_) second = -1;
  uint32_t first = 0;
  if (schedule_ == PollSchedule::Fixed) {
    first = what == Awaited::DfuReceipt ? kFixedStreamPollMs : kFixedPollMs;
  } else {
    first = what == Awaited::DfuReceipt ? ReceiptFirstPollMs() : ReadyTiming(what).firstPollMs;
    if (Limited()) first = std::min(first, LimitMs());
  }
  // Off and on again: the count starts from this request.
  timer_.SetEnabled(false);
  timer_.SetInterval(std::max<uint32_t>(first, 1));
  timer_.SetEnabled(true);
}

void AnswerPoller::Stop() {
  state_ = PollerState::Idle;
  awaited_ = Awaited::Nothing;
  timer_.SetEnabled(false);
  timer_.SetInterval(kFixedPollMs);  // at rest the timer keeps the interval of its design
}

uint32_t AnswerPoller::ReceiptFirstPollMs() const {
  const uint32_t first = std::max(receiptSeenMs_.value_or(0), kEarliestReceiptMs);
  // A first poll that finds nothing holds the next one back for as long as its answer takes.
  // Where that is more than a quick USB round trip (an FTDI chip left at its own 16 ms latency
  // timer, an answer the read cannot tell whole and waits a quiet after), the receipt is
  // fetched a whole read late unless the first poll lands just after it, and the running
  // minimum lands it earlier than the tuned time did (measured through FTDI when its reads
  // waited a quiet: 1.25 times the floor at 22.5 ms against 1.01): the first poll stays where
  // it was tuned, a connection interval and a round trip after the packet.
  if (pollAnswerMs_ && *pollAnswerMs_ > kQuickAnswerMs)
    return kConnectionIntervalMs + kUsbRoundTripMs;
  return first;
}

void AnswerPoller::ForgetReceipts() {
  receiptSeenMs_.reset();
  pollAnswerMs_.reset();
}

void AnswerPoller::AnswerArrived() {
  if (awaited_ == Awaited::Connection) return;
  // The answer came with the last poll: a receipt was there that long after its packet.
  if (awaited_ == Awaited::DfuReceipt && state_ == PollerState::Polling) {
    // A receipt a later poll fetched was not there at the poll before: it could have been
    // fetched from a millisecond after that one.
    const uint32_t afterPacket = (missedPollAt_ ? *missedPollAt_ + 1 : lastPollAt_) - since_;
    receiptSeenMs_ = std::min(receiptSeenMs_.value_or(afterPacket), afterPacket);
    const uint32_t answer = clock_.TickCount() - lastPollAt_;
    pollAnswerMs_ = std::min(pollAnswerMs_.value_or(answer), answer);
  }
  Stop();
}

void AnswerPoller::ConnectionSettled() {
  if (awaited_ == Awaited::Connection) Stop();
}

void AnswerPoller::SessionChanged() {
  ForgetReceipts();
  if (awaited_ == Awaited::Connection) {
    Stop();
    return;
  }
  if (state_ != PollerState::Idle) timer_.SetInterval(kFixedPollMs);
}

bool AnswerPoller::LineDue(PollLine line) {
  if (schedule_ == PollSchedule::Fixed || state_ == PollerState::Idle) return true;
  const int second = static_cast<int>((clock_.TickCount() - since_) / kFixedPollMs);
  const int first = awaited_ == Awaited::Connection ? 0 : 1;
  int& last = lineSecond_[static_cast<int>(line)];
  if (second < first || second <= last) return false;
  last = second;
  return true;
}

void AnswerPoller::Arm(uint32_t ms) {
  timer_.SetInterval(std::max<uint32_t>(ms, 1));
  timer_.SetEnabled(true);
}

void AnswerPoller::Tick() {
  if (state_ == PollerState::Idle) {
    timer_.SetEnabled(false);
    return;
  }
  const std::string command = PollCommand(awaited_);
  const uint32_t waited = clock_.TickCount() - since_;
  if (schedule_ == PollSchedule::Fixed)
    FixedTick(command, waited);
  else
    ReadyTick(command, waited);
}

void AnswerPoller::ReadyTick(const std::string& command, uint32_t waited) {
  const PollTiming timing = ReadyTiming(awaited_);
  // The request or the last poll is still on its way: no poll, and the limit waits for its
  // answer.
  if (link_.PollPending(command)) {
    Arm(std::min(kRecheckMs, timing.shortPollMs));
    return;
  }
  if (Limited() && waited >= LimitMs()) {
    GiveUp();
    return;
  }
  uint32_t next = std::clamp(waited / timing.backOffShare, timing.shortPollMs, kFixedPollMs);
  // The tick at the limit gives up, not one up to a second after it.
  if (Limited()) next = std::min(next, LimitMs() - waited);
  Arm(next);
  Poll(command, true);
}

void AnswerPoller::FixedTick(const std::string& command, uint32_t waited) {
  if (link_.PollPending(command)) return;
  // A streaming packet's receipt has a time; anything else a count of ticks that polled.
  bool goOn = false;
  const bool receipt = awaited_ == Awaited::DfuReceipt;
  if (receipt) {
    goOn = waited < kReceiptWaitMs;
  } else {
    ++polls_;
    goOn = static_cast<uint32_t>(polls_) < LimitMs() / kFixedPollMs;
  }
  if (!goOn) {
    GiveUp();
    return;
  }
  Poll(command, receipt);
}

void AnswerPoller::Poll(const std::string& command, bool count) {
  if (!link_.WorkerOpen()) {
    const Awaited what = awaited_;
    Stop();
    // Without a session the scan poller asks nothing either; only an answer wait says so.
    if (what != Awaited::Connection) link_.NoWorker();
    return;
  }
  if (state_ == PollerState::Polling)
    missedPollAt_ = lastPollAt_;
  else
    missedPollAt_.reset();
  state_ = PollerState::Polling;
  if (count) ++polls_;
  lastPollAt_ = clock_.TickCount();
  // Last: the answer may come at once (and stop or restart the poller) where polls are
  // answered in line.
  link_.SendPoll(command);
}

void AnswerPoller::GiveUp() {
  const Awaited what = awaited_;
  Stop();
  link_.GaveUp(what);
}

}  // namespace vx::adapter
