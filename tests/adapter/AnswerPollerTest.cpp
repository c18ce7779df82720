// The answer poller on its own, on the virtual clock: when it polls for each kind of answer, when
// it gives up, what holds a poll back, and the fixed schedule of "[LINK] AnswerPoll=fixed".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapter/AnswerPoller.h"
#include "base/Clock.h"

using namespace vx::adapter;

namespace {

struct FakeLink : AnswerPoller::Link {
  vx::VirtualClock& clock;
  explicit FakeLink(vx::VirtualClock& c) : clock(c) {}

  bool WorkerOpen() override { return workerOpen; }
  bool PollPending(const std::string& command) override {
    pendingAsked.push_back(command);
    return pending;
  }
  void SendPoll(const std::string& command) override {
    polls.push_back(clock.Now());
    commands.push_back(command);
    if (answerAfterPolls && polls.size() == answerAfterPolls) poller->AnswerArrived();
  }
  uint32_t AnswerWaitMs() override { return waitMs; }
  void NoWorker() override { ++noWorker; }
  void GaveUp(Awaited what) override {
    gaveUpAt.push_back(clock.Now());
    gaveUp.push_back(what);
  }

  // A fresh record for the next case.
  void Reset(uint32_t wait) {
    waitMs = wait;
    polls.clear();
    commands.clear();
    pendingAsked.clear();
    gaveUpAt.clear();
    gaveUp.clear();
  }

  AnswerPoller* poller = nullptr;
  bool workerOpen = true;
  bool pending = false;
  uint32_t waitMs = kAnswerWaitMs;
  size_t answerAfterPolls = 0;  // the answer comes with this poll (0: never)
  std::vector<uint64_t> polls;  // when each poll went out
  std::vector<std::string> commands;
  std::vector<std::string> pendingAsked;
  std::vector<uint64_t> gaveUpAt;
  std::vector<Awaited> gaveUp;
  int noWorker = 0;
};

struct AnswerPollerTest : ::testing::Test {
  vx::VirtualClock clock{0};
  FakeLink link{clock};
  vx::FormTimer timer{clock, "AnswerWaitTmr", 1000, false, [this] { poller.Tick(); }};
  AnswerPoller poller{clock, timer, link};

  void SetUp() override { link.poller = &poller; }
  // Polls relative to `from`.
  std::vector<uint64_t> PollsSince(uint64_t from) const {
    std::vector<uint64_t> out;
    for (uint64_t t : link.polls) out.push_back(t - from);
    return out;
  }
};

// Each kind of answer: its command, its first poll when the answer can first be there, intervals
// that grow with the wait (a quarter of the wait, or an eighth for a receipt) but never below the
// short interval or above a second, and the give-up exactly at its limit.
TEST_F(AnswerPollerTest, TheReadyScheduleFollowsTheRequest) {
  struct Case {
    Awaited what;
    const char* command;
    uint32_t waitMs;
    uint64_t limitMs;  // 0: none
  } cases[] = {
      {Awaited::TagAnswer, "BLE_STR_GET", kAnswerWaitMs, 10000},
      {Awaited::TagAnswer, "BLE_STR_GET", kCheckAnswerWaitMs, 60000},
      {Awaited::DfuResponse, "BLE_NOTIF_GET", kAnswerWaitMs, 10000},
      {Awaited::DfuReceipt, "BLE_NOTIF_GET", kAnswerWaitMs, kReceiptWaitMs},
      {Awaited::Connection, "BLE_GET_CONN_STATUS", kAnswerWaitMs, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + std::to_string(c.waitMs));
    link.Reset(c.waitMs);
    const uint64_t start = clock.Now();
    poller.Await(c.what);
    EXPECT_EQ(poller.State(), PollerState::Early);
    const PollTiming timing = ReadyTiming(c.what);
    clock.Advance(timing.firstPollMs - 1);
    EXPECT_TRUE(link.polls.empty());
    clock.Advance(1);
    ASSERT_EQ(PollsSince(start), std::vector<uint64_t>{timing.firstPollMs});
    EXPECT_EQ(poller.State(), PollerState::Polling);
    const uint64_t horizon = c.limitMs ? c.limitMs : 30000;
    clock.Advance(horizon - timing.firstPollMs - 1);
    EXPECT_TRUE(link.gaveUp.empty());
    clock.Advance(1);
    if (c.limitMs) {
      ASSERT_EQ(link.gaveUp, std::vector<Awaited>{c.what});
      EXPECT_EQ(link.gaveUpAt[0] - start, c.limitMs);
      EXPECT_EQ(poller.State(), PollerState::Idle);
      EXPECT_FALSE(timer.Enabled());
    } else {
      EXPECT_EQ(poller.State(), PollerState::Polling);  // a connection waits as long as it runs
    }
    const std::vector<uint64_t> polls = PollsSince(start);
    for (size_t i = 1; i < polls.size(); ++i) {
      const uint64_t gap = polls[i] - polls[i - 1];
      const uint64_t backOff = polls[i - 1] / timing.backOffShare;
      EXPECT_EQ(gap, std::min<uint64_t>(std::max<uint64_t>(backOff, timing.shortPollMs), 1000))
          << "poll " << i;
    }
    for (const std::string& command : link.commands) EXPECT_EQ(command, c.command);
    // Polls stay sparse: a second apart once the wait is long.
    if (c.limitMs >= 10000) {
      EXPECT_LT(polls.size(), c.limitMs / 1000 + 40);
    }
    poller.Stop();
    clock.Advance(5000);
    EXPECT_EQ(PollsSince(start).size(), polls.size());
  }
}

// An answer ready 66 ms after its request is collected within one short interval of that.
TEST_F(AnswerPollerTest, AnAnswerReadyAfter66MsIsCollectedSoon) {
  uint64_t collected = 0;
  struct Answering : FakeLink {
    using FakeLink::FakeLink;
    uint64_t* collected = nullptr;
    void SendPoll(const std::string& command) override {
      FakeLink::SendPoll(command);
      if (clock.Now() >= 66 && !*collected) {
        *collected = clock.Now();
        poller->AnswerArrived();
      }
    }
  } answering{clock};
  answering.collected = &collected;
  vx::FormTimer t{clock, "AnswerWaitTmr2", 1000, false};
  AnswerPoller p{clock, t, answering};
  answering.poller = &p;
  t.SetOnTimer([&] { p.Tick(); });
  p.Await(Awaited::TagAnswer);
  clock.Advance(5000);
  ASSERT_GT(collected, 0u);
  EXPECT_LE(collected, 66u + ReadyTiming(Awaited::TagAnswer).shortPollMs);
  EXPECT_EQ(p.State(), PollerState::Idle);
  EXPECT_FALSE(t.Enabled());
  EXPECT_TRUE(answering.gaveUp.empty());
}

// A streaming packet's first receipt poll goes when the earliest receipt seen on this link
// came: at first 10 ms after the packet (the shortest interval and a USB round trip), then at
// the earliest poll that brought a receipt so far. A new adapter session or connection attempt
// forgets what was seen. Each row: when the receipt is there (ms after its packet), then the
// first poll and the poll that fetches it.
TEST_F(AnswerPollerTest, AReceiptsFirstPollFollowsTheEarliestReceiptSeen) {
  uint64_t readyAt = 0;
  struct Receipts : FakeLink {
    using FakeLink::FakeLink;
    const uint64_t* readyAt = nullptr;
    void SendPoll(const std::string& command) override {
      FakeLink::SendPoll(command);
      if (clock.Now() >= *readyAt) poller->AnswerArrived();
    }
  } receipts{clock};
  receipts.readyAt = &readyAt;
  vx::FormTimer t{clock, "AnswerWaitTmr2", 1000, false};
  AnswerPoller p{clock, t, receipts};
  receipts.poller = &p;
  t.SetOnTimer([&] { p.Tick(); });

  enum Before { Nothing, NewSession, NewConnection };
  struct Row {
    Before before;
    uint64_t ready;
    uint64_t firstPoll;
    uint64_t fetched;
  } rows[] = {
      // Nothing seen: from 10 ms every 5 ms (an eighth of the wait once that is longer).
      {Nothing, 47, 10, 50},
      {Nothing, 60, 50, 63},   // 50, 56, 63: the minimum stays 50
      {Nothing, 33, 50, 50},   // there long before: fetched by the first poll
      {Nothing, 18, 50, 50},
      {NewSession, 18, 10, 20},  // forgotten with the session: 10, 15, 20
      {Nothing, 44, 20, 45},     // 20, 25, 30, 35, 40, 45
      {Nothing, 12, 20, 20},
      {NewConnection, 37, 10, 40},
      {Nothing, 16, 40, 40},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.ready);
    if (row.before == NewSession) p.SessionChanged();
    if (row.before == NewConnection) {
      p.Await(Awaited::Connection);
      p.ConnectionSettled();
    }
    receipts.Reset(kAnswerWaitMs);
    const uint64_t start = clock.Now();
    readyAt = start + row.ready;
    p.Await(Awaited::DfuReceipt);
    EXPECT_EQ(p.ReceiptFirstPollMs(), row.firstPoll);
    clock.Advance(1000);
    ASSERT_FALSE(receipts.polls.empty());
    EXPECT_EQ(receipts.polls.front() - start, row.firstPoll);
    EXPECT_EQ(receipts.polls.back() - start, row.fetched);
    EXPECT_EQ(p.State(), PollerState::Idle);
  }
  // Other answers leave the minimum alone.
  receipts.Reset(kAnswerWaitMs);
  readyAt = clock.Now();
  p.Await(Awaited::DfuResponse);
  clock.Advance(1000);
  EXPECT_EQ(p.ReceiptFirstPollMs(), 40u);
}

// A receipt poll whose answer takes longer than a quick USB round trip (an FTDI read waits out
// the chip's latency timer and its closing quiet) would hold the next poll back that long when it
// finds nothing: the first poll then stays at the tuned 25 ms, also when a receipt came later
// than that. Quick answers keep the earliest receipt's time.
TEST_F(AnswerPollerTest, SlowPollAnswersKeepTheTunedFirstReceiptPoll) {
  struct Case {
    uint32_t fetchedAt;  // the poll that brings the receipt, after the packet
    uint32_t answerMs;
    uint32_t firstPoll;
  } cases[] = {{10, 9, 25}, {40, 9, 25}, {10, 5, 25}, {10, 4, 10}, {40, 0, 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.fetchedAt) + " " + std::to_string(c.answerMs));
    poller.SessionChanged();
    link.Reset(kAnswerWaitMs);
    link.pending = false;
    poller.Await(Awaited::DfuReceipt);
    clock.Advance(c.fetchedAt);
    ASSERT_EQ(link.polls.back() - (clock.Now() - c.fetchedAt), c.fetchedAt);
    link.pending = true;  // the poll's answer is on its way
    clock.Advance(c.answerMs);
    poller.AnswerArrived();  // with the receipt
    EXPECT_EQ(poller.ReceiptFirstPollMs(), c.firstPoll);
    link.pending = false;
  }
}

// While the request or the last poll is still on its way, a tick neither polls nor gives up; it
// looks again soon. The limit then comes with the first tick that may poll.
TEST_F(AnswerPollerTest, APendingPollHoldsThePollerBack) {
  link.pending = true;
  poller.Await(Awaited::TagAnswer);
  clock.Advance(12000);
  EXPECT_TRUE(link.polls.empty());
  EXPECT_TRUE(link.gaveUp.empty());
  EXPECT_LE(timer.Interval(), 5u);
  link.pending = false;
  clock.Advance(5);
  EXPECT_EQ(link.gaveUp, std::vector<Awaited>{Awaited::TagAnswer});
  EXPECT_TRUE(link.polls.empty());
}

// Without a session the poller stops and says so, except while following a connection, which the
// session's end settles anyway.
TEST_F(AnswerPollerTest, WithoutAWorkerPollingStops) {
  link.workerOpen = false;
  poller.Await(Awaited::TagAnswer);
  clock.Advance(1000);
  EXPECT_EQ(link.noWorker, 1);
  EXPECT_EQ(poller.State(), PollerState::Idle);
  EXPECT_FALSE(timer.Enabled());
  poller.Await(Awaited::Connection);
  clock.Advance(1000);
  EXPECT_EQ(link.noWorker, 1);
  EXPECT_EQ(poller.State(), PollerState::Idle);
}

// What ends a wait: an answer ends all but a connection, which only its own end settles; a new
// request replaces the wait and its count.
TEST_F(AnswerPollerTest, WhatEndsAWait) {
  poller.Await(Awaited::Connection);
  poller.AnswerArrived();
  EXPECT_EQ(poller.Awaiting(), Awaited::Connection);
  poller.ConnectionSettled();
  EXPECT_EQ(poller.Awaiting(), Awaited::Nothing);
  EXPECT_FALSE(timer.Enabled());
  EXPECT_EQ(timer.Interval(), kFixedPollMs);

  poller.Await(Awaited::DfuResponse);
  poller.ConnectionSettled();
  EXPECT_EQ(poller.Awaiting(), Awaited::DfuResponse);
  clock.Advance(3000);
  const int before = poller.Polls();
  EXPECT_GT(before, 0);
  poller.Await(Awaited::TagAnswer);
  EXPECT_EQ(poller.Polls(), 0);
  poller.AnswerArrived();
  EXPECT_EQ(poller.State(), PollerState::Idle);
  const size_t polls = link.polls.size();
  clock.Advance(20000);
  EXPECT_EQ(link.polls.size(), polls);  // nothing awaited, nothing polled
}

// "[LINK] AnswerPoll=fixed": a poll a second from a second after the request, "Нет ответа" on
// the tick that would poll the 10th (60th) time; a streaming receipt every 5 ms for a second; a
// connection left to the scan poller.
TEST_F(AnswerPollerTest, TheFixedScheduleKeepsTheOldIntervals) {
  poller.SetSchedule(PollSchedule::Fixed);
  for (const uint32_t wait : {kAnswerWaitMs, kCheckAnswerWaitMs}) {
    SCOPED_TRACE(wait);
    link.Reset(wait);
    const uint64_t start = clock.Now();
    poller.Await(Awaited::TagAnswer);
    clock.Advance(wait);
    const std::vector<uint64_t> polls = PollsSince(start);
    ASSERT_EQ(polls.size(), wait / 1000 - 1);
    for (size_t i = 0; i < polls.size(); ++i) EXPECT_EQ(polls[i], 1000 * (i + 1));
    ASSERT_EQ(link.gaveUpAt.size(), 1u);
    EXPECT_EQ(link.gaveUpAt[0] - start, wait);
  }

  link.Reset(kAnswerWaitMs);
  const uint64_t start = clock.Now();
  poller.Await(Awaited::DfuReceipt);
  clock.Advance(kReceiptWaitMs);
  const std::vector<uint64_t> polls = PollsSince(start);
  ASSERT_FALSE(polls.empty());
  for (size_t i = 0; i < polls.size(); ++i) EXPECT_EQ(polls[i], 5 * (i + 1));
  ASSERT_EQ(link.gaveUpAt.size(), 1u);
  EXPECT_EQ(link.gaveUpAt[0] - start, kReceiptWaitMs);

  poller.Await(Awaited::Connection);
  EXPECT_EQ(poller.State(), PollerState::Idle);
  EXPECT_FALSE(timer.Enabled());
}

}  // namespace
