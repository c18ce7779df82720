// The answer poller: the one place that decides when the adapter is asked for an answer.
//
// The adapter never pushes anything: a tag's answer, a bootloader's notification and the state
// of a connection come only as the answer to a poll command. A sender tells the poller what its
// request awaits as the request goes out (Await); the poller then asks for it when it can first
// be there (the radio's and the tag's known delays, below), then at short intervals that grow
// with the wait (each at most a quarter of the time already waited), never longer than the
// second of the fixed schedule, and gives up after the same time as that schedule: "Нет ответа"
// 10 s after the request (60 s in production check), a streaming packet's receipt 1 s after the
// packet. The answer itself, or the sender changing its mind, ends the wait (Stop). With nothing
// awaited nothing is polled.
//
// One poll at a time: a tick while the request has not gone out yet, or while the last poll is
// still queued or unanswered, neither polls nor counts (a slow link would otherwise pile polls
// up ahead of the next request).
//
// "[LINK] AnswerPoll=fixed" in the settings file selects the old fixed schedule for adapters
// that do not like being polled more than once a second: a poll every 1000 ms (every 5 ms while
// an image streams), "Нет ответа" on the 10th (60th) tick that polled, and a connection left to
// the scan poller's second.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vx {
class Clock;
class FormTimer;
}  // namespace vx

namespace vx::adapter {

// What a request awaits; it decides the poll command, the schedule and the limit.
enum class Awaited : int {
  Nothing,
  TagAnswer,    // a tag's "BLE_STR:" answer (versions, settings, live zero, the check steps)
  DfuResponse,  // a bootloader's response to a control-point request ("BLE_NOTIF:")
  DfuReceipt,   // while an image streams: a packet's receipt (after the last packet, the
                // response to receive), within kReceiptWaitMs of the packet
  Connection,   // the end of a connection attempt ("BLE_CONNECTED", or why it failed)
};

enum class PollSchedule : int {
  Ready,  // when the answer can be there, then at growing intervals (the default)
  Fixed,  // the old fixed intervals ("[LINK] AnswerPoll=fixed")
};

// The poller's states.
enum class PollerState : int {
  Idle,     // nothing awaited; the timer is off
  Early,    // the request went out; the answer cannot be there before the first poll
  Polling,  // polled at least once; polls on until the answer, the limit or Stop
};

// --- The known delays on an answer's way (chosen from the hardware's documented behaviour,
// not measured on a tag).
// A command and its answer each wait for a 1 ms full-speed USB frame.
inline constexpr uint32_t kUsbRoundTripMs = 2;
// One BLE connection interval: the bootloader asks for 15 to 30 ms between connection events.
inline constexpr uint32_t kConnectionIntervalMs = 23;
// The shortest interval BLE grants (7.5 ms), rounded up: a packet goes at the next connection
// event and its receipt at the event after, so no receipt can be fetched sooner than this and a
// USB round trip after its packet.
inline constexpr uint32_t kShortestIntervalMs = 8;
inline constexpr uint32_t kEarliestReceiptMs = kShortestIntervalMs + kUsbRoundTripMs;
// A poll answered within this (the USB round trip and a frame either way) costs little when it
// finds nothing.
inline constexpr uint32_t kQuickAnswerMs = kUsbRoundTripMs + 2;
// A tag's answer: the request reaches the tag at one connection event and its answer leaves
// at a later one, some 50 ms after the request with the tags' usual interval.
inline constexpr uint32_t kTagAnswerMs = 50;
// The Bluetooth module starts a connection in some 150 ms; the link comes up a connection event
// or two after it at the earliest.
inline constexpr uint32_t kModuleConnectMs = 150;

// --- The fixed schedule, and the limits both schedules keep.
inline constexpr uint32_t kFixedPollMs = 1000;
inline constexpr uint32_t kFixedStreamPollMs = 5;
// A packet's receipt (after the last packet, the response) that has not come this long after
// the packet ends the transfer: over the radio it takes a connection event or two, a slow link
// more.
inline constexpr uint32_t kReceiptWaitMs = 1000;
// How long a request waits for its answer: 10 s, 60 s in production check (whose steps wait
// for the operator).
inline constexpr uint32_t kAnswerWaitMs = 10000;
inline constexpr uint32_t kCheckAnswerWaitMs = 60000;

// The scan list: a fresh scan's list is asked for every kFreshScanPollMs until it shows a tag or
// kFreshScanMs have passed since the scan command (a tag in range is usually heard within a
// second or two), then once a second, as always in the fixed schedule.
inline constexpr uint32_t kFreshScanPollMs = 200;
inline constexpr uint32_t kFreshScanMs = 5000;
uint32_t ScanPollMs(PollSchedule schedule, uint32_t sinceScanMs, bool tagListed);

// When the ready schedule polls for `what`: the first poll `firstPollMs` after the request,
// then every max(shortPollMs, time waited / backOffShare), at most kFixedPollMs. A receipt's
// first poll is the poller's own (ReceiptFirstPollMs); firstPollMs is the earliest it can be.
struct PollTiming {
  uint32_t firstPollMs = 0;
  uint32_t shortPollMs = 0;
  uint32_t backOffShare = 1;
};
PollTiming ReadyTiming(Awaited what);

// The poll command that fetches `what` ("BLE_STR_GET", "BLE_NOTIF_GET", "BLE_GET_CONN_STATUS").
const char* PollCommand(Awaited what);

// The answers that say "not yet" or "not there", each logged with a line of its own ("NO_STR n",
// "NO_NOTIF n", "BLE_NOT_CONNECT n", "Начат процесс подключения").
enum class PollLine : int { NoString, NoNotification, NotConnected, ConnectionStarting, Count };

class AnswerPoller {
 public:
  // What the poller needs from the program around it.
  class Link {
   public:
    virtual ~Link() = default;
    // An adapter session with its I/O worker is open.
    virtual bool WorkerOpen() = 0;
    // A poll with `command` would be premature: the request has not gone out yet, or the same
    // poll is still queued or being answered.
    virtual bool PollPending(const std::string& command) = 0;
    // Queues the poll command.
    virtual void SendPoll(const std::string& command) = 0;
    // How long an answer is waited for now (kAnswerWaitMs, or kCheckAnswerWaitMs in check mode).
    virtual uint32_t AnswerWaitMs() = 0;
    // A poll found no session: "Нет открытых устройств". Polling has stopped.
    virtual void NoWorker() = 0;
    // Nothing came in time: "Нет ответа" and what follows. Polling has stopped.
    virtual void GaveUp(Awaited what) = 0;
  };

  // `timer` is the poller's own (AnswerWaitTmr): the poller sets its interval and switches it,
  // and its tick must call Tick().
  AnswerPoller(Clock& clock, FormTimer& timer, Link& link);

  void SetSchedule(PollSchedule schedule) { schedule_ = schedule; }
  PollSchedule Schedule() const { return schedule_; }

  // The request for `what` has just been queued: the wait starts now, replacing any other.
  // Awaited::Nothing is Stop(). In the fixed schedule a connection is left to the scan poller.
  void Await(Awaited what);
  // The wait is over (its answer came, or the sender no longer waits).
  void Stop();
  // A tag answer or a DFU notification came: whatever was awaited but a connection is over.
  void AnswerArrived();
  // The connection attempt ended (connected, refused, failed or the link dropped).
  void ConnectionSettled();
  // The adapter session was opened or closed: a connection attempt is over; any other wait
  // goes on, its next tick a whole fixed interval away.
  void SessionChanged();
  // The timer's tick.
  void Tick();

  // Whether an answer of `line`'s kind that came now gets its line in the log. The log follows
  // a wait at the pace of the fixed schedule, whatever the schedule polls: at most one line of a
  // kind per second of waiting, from the second in which the fixed schedule hears its first
  // answer (a connection's at once, the command's own answer; any other a second after the
  // request), so the counts read as they always did: "NO_STR 1" to "NO_STR 9", then "Нет
  // ответа". The fixed schedule, and answers to no wait of this poller, always get theirs.
  bool LineDue(PollLine line);

  PollerState State() const { return state_; }
  Awaited Awaiting() const { return awaited_; }
  // Polls sent since the wait began (in the fixed schedule, the ticks counted towards the
  // limit).
  int Polls() const { return polls_; }
  // When the ready schedule first polls for a streaming packet's receipt, after its packet.
  // The connection interval is the one the module was granted, anything from 7.5 to 30 ms
  // (more on a slow link), and a receipt leaves the tag only at a connection event: the first
  // poll goes as soon after the packet as the earliest receipt seen on this link could have
  // been fetched (a running minimum: the poll that fetched it, or a millisecond after the poll
  // before it, which found nothing), and at kEarliestReceiptMs until a receipt has come, never
  // sooner. Counted to the fetching poll alone, the minimum could never fall below where the
  // first receipt was found: a receipt found by the first poll tells nothing earlier, and one
  // through FTDI at 7.5 ms found 15 ms after its packet held every first poll there, each
  // packet then too late for its connection event. That earliest receipt is the one whose packet came just
  // before a connection event; a packet later in the interval finds the first poll too soon and
  // its receipt fetched by the short polls after it. Where a poll's answer takes longer than
  // kQuickAnswerMs (the least seen; an FTDI chip at its own 16 ms latency timer), the first
  // poll stays at the tuned
  // kConnectionIntervalMs + kUsbRoundTripMs. The adapter session opening or closing
  // and a new connection attempt forget what was seen: a new link may be granted another
  // interval.
  uint32_t ReceiptFirstPollMs() const;

 private:
  void Arm(uint32_t ms);
  void ReadyTick(const std::string& command, uint32_t waited);
  void FixedTick(const std::string& command, uint32_t waited);
  // Sends the poll (counted when `count`), or stops when there is no session.
  void Poll(const std::string& command, bool count);
  void GiveUp();
  void ForgetReceipts();
  // A wait has a limit, but a connection waits as long as its attempt runs.
  bool Limited() const { return awaited_ != Awaited::Connection; }
  uint32_t LimitMs();

  Clock& clock_;
  FormTimer& timer_;
  Link& link_;
  PollSchedule schedule_ = PollSchedule::Ready;
  PollerState state_ = PollerState::Idle;
  Awaited awaited_ = Awaited::Nothing;
  uint32_t since_ = 0;  // the tick the request went out
  int polls_ = 0;
  // The second of the wait whose line of each kind was logged last (-1: none yet).
  int lineSecond_[static_cast<int>(PollLine::Count)] = {-1, -1, -1, -1};
  uint32_t lastPollAt_ = 0;  // the tick the last poll went out
  std::optional<uint32_t> missedPollAt_;  // the poll before it in this wait, which found nothing
  std::optional<uint32_t> receiptSeenMs_;  // the running minimum behind ReceiptFirstPollMs
  std::optional<uint32_t> pollAnswerMs_;   // ... and of a receipt poll's time to its answer
};

}  // namespace vx::adapter
