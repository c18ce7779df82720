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
// short interval (20 ms, 5 ms for a receipt) or above a second, and the give-up exactly at its
// limit. The poll times are written out: the schedule worked by hand from those rules.
TEST_F(AnswerPollerTest, TheReadyScheduleFollowsTheRequest) {
  // A tag's answer: first at 50 ms on the radio plus 2 ms of USB.
  const std::vector<uint64_t> tagAnswer = {52,   72,   92,   115,  143,  178,  222,
                                           277,  346,  432,  540,  675,  843,  1053,
                                           1316, 1645, 2056, 2570, 3212, 4015};
  struct Case {
    Awaited what;
    const char* command;
    uint32_t waitMs;              // what the link says an answer is waited for
    std::vector<uint64_t> early;  // the polls until they are a second apart
    uint64_t limitMs;             // the give-up; 0: none
  } cases[] = {
      {Awaited::TagAnswer, "BLE_STR_GET", 10000, tagAnswer, 10000},
      {Awaited::TagAnswer, "BLE_STR_GET", 60000, tagAnswer, 60000},
      // A bootloader's response: first at one connection event (23 ms) plus USB.
      {Awaited::DfuResponse, "BLE_NOTIF_GET", 10000,
       {25, 45, 65, 85, 106, 132, 165, 206, 257, 321, 401, 501, 626, 782, 977, 1221, 1526, 1907,
        2383, 2978, 3722, 4652},
       10000},
      // A packet's receipt on a link that has had none yet: first at 10 ms (the shortest
      // connection interval, 8 ms, and USB), every 5 ms, an eighth of the wait later, given up
      // after a second whatever the link's answer wait.
      {Awaited::DfuReceipt, "BLE_NOTIF_GET", 10000,
       {10,  15,  20,  25,  30,  35,  40,  45,  50,  56,  63,  70,  78,  87,  97,  109, 122, 137, 154,
        173, 194, 218, 245, 275, 309, 347, 390, 438, 492, 553, 622, 699, 786, 884, 994},
       1000},
      // A connection: the module's 150 ms and two connection events; no limit of its own.
      {Awaited::Connection, "BLE_GET_CONN_STATUS", 10000,
       {196, 245, 306, 382, 477, 596, 745, 931, 1163, 1453, 1816, 2270, 2837, 3546, 4432}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " waits " + std::to_string(c.waitMs) + ", limit " +
                 std::to_string(c.limitMs));
    link.Reset(c.waitMs);
    const uint64_t start = clock.Now();
    const uint64_t horizon = c.limitMs ? c.limitMs : 30000;
    std::vector<uint64_t> expected = c.early;
    while (expected.back() + 1000 < horizon) expected.push_back(expected.back() + 1000);

    poller.Await(c.what);
    EXPECT_EQ(poller.State(), PollerState::Early);
    clock.Advance(c.early[0] - 1);
    EXPECT_TRUE(link.polls.empty());
    clock.Advance(1);
    EXPECT_EQ(poller.State(), PollerState::Polling);
    clock.Advance(horizon - c.early[0] - 1);
    EXPECT_TRUE(link.gaveUp.empty());
    clock.Advance(1);
    EXPECT_EQ(PollsSince(start), expected);
    if (c.limitMs) {
      ASSERT_EQ(link.gaveUp, std::vector<Awaited>{c.what});
      EXPECT_EQ(link.gaveUpAt[0] - start, c.limitMs);
      EXPECT_EQ(poller.State(), PollerState::Idle);
      EXPECT_FALSE(timer.Enabled());
    } else {
      EXPECT_EQ(poller.State(), PollerState::Polling);  // a connection waits as long as it runs
    }
    for (const std::string& command : link.commands) EXPECT_EQ(command, c.command);
    poller.Stop();
    clock.Advance(5000);
    EXPECT_EQ(PollsSince(start).size(), expected.size());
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
  EXPECT_LE(collected, 66u + 20u);
  EXPECT_EQ(p.State(), PollerState::Idle);
  EXPECT_FALSE(t.Enabled());
  EXPECT_TRUE(answering.gaveUp.empty());
}

// A streaming packet's first receipt poll goes when the earliest receipt seen on this link
// could first have been fetched: at first 10 ms after the packet (the shortest interval and a
// USB round trip), then at the earliest such time so far: the poll that brought a receipt, or a
// millisecond after the poll before it, which found nothing. A new adapter session or
// connection attempt forgets what was seen. Each row: when the receipt is there (ms after its
// packet), then the first poll and the poll that fetches it.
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
      // Nothing seen: from 10 ms every 5 ms (an eighth of the wait once that is longer); not
      // there at 45, so it could have been fetched from 46.
      {Nothing, 47, 10, 50},
      {Nothing, 60, 46, 64},   // 46, 51, 57, 64: not there at 57, the minimum stays 46
      {Nothing, 33, 46, 46},   // there long before: fetched by the first poll
      {Nothing, 18, 46, 46},
      {NewSession, 18, 10, 20},  // forgotten with the session: 10, 15, 20, so from 16
      {Nothing, 44, 16, 46},     // 16, 21, 26, 31, 36, 41, 46
      {Nothing, 12, 16, 16},
      {NewConnection, 37, 10, 40},
      {Nothing, 16, 36, 36},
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
  EXPECT_EQ(p.ReceiptFirstPollMs(), 36u);
}

// A receipt poll whose answer takes longer than a quick USB round trip (an FTDI chip that kept
// its own 16 ms latency timer) would hold the next poll back that long when it finds nothing:
// the first poll then stays at the tuned 25 ms, also when a receipt came later than that. Quick
// answers keep the earliest receipt's time (from 36 ms when the poll at 35 found nothing).
TEST_F(AnswerPollerTest, SlowPollAnswersKeepTheTunedFirstReceiptPoll) {
  struct Case {
    uint32_t fetchedAt;  // the poll that brings the receipt, after the packet
    uint32_t answerMs;
    uint32_t firstPoll;
  } cases[] = {{10, 9, 25}, {40, 9, 25}, {10, 5, 25}, {10, 4, 10}, {40, 0, 36}};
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
  for (const uint32_t wait : {10000u, 60000u}) {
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

  link.Reset(10000);
  const uint64_t start = clock.Now();
  poller.Await(Awaited::DfuReceipt);
  clock.Advance(1000);
  const std::vector<uint64_t> polls = PollsSince(start);
  ASSERT_FALSE(polls.empty());
  for (size_t i = 0; i < polls.size(); ++i) EXPECT_EQ(polls[i], 5 * (i + 1));
  ASSERT_EQ(link.gaveUpAt.size(), 1u);
  EXPECT_EQ(link.gaveUpAt[0] - start, 1000u);

  poller.Await(Awaited::Connection);
  EXPECT_EQ(poller.State(), PollerState::Idle);
  EXPECT_FALSE(timer.Enabled());
}

// Which "not yet" answers get a line: in the ready schedule one of a kind per second of the
// wait, from the second in which the fixed schedule hears its first (a connection's at once);
// the kinds count apart. In the fixed schedule, or with nothing awaited, every one.
TEST_F(AnswerPollerTest, OneLineOfAKindPerSecondOfTheWait) {
  struct Case {
    PollSchedule schedule;
    Awaited what;
    std::vector<std::pair<uint32_t, bool>> answers;  // ms into the wait, due
  } cases[] = {
      {PollSchedule::Ready, Awaited::TagAnswer,
       {{60, false}, {999, false}, {1000, true}, {1400, false}, {1999, false}, {2010, true},
        {4500, true}, {4600, false}}},
      {PollSchedule::Ready, Awaited::DfuResponse, {{30, false}, {1100, true}, {1200, false}}},
      {PollSchedule::Ready, Awaited::Connection, {{150, true}, {200, false}, {1000, true}}},
      {PollSchedule::Fixed, Awaited::TagAnswer, {{1000, true}, {1000, true}, {1500, true}}},
      {PollSchedule::Ready, Awaited::Nothing, {{10, true}, {20, true}}},
  };
  link.pending = true;  // polls go nowhere: only the wait's clock counts
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.what) * 10 + static_cast<int>(c.schedule));
    poller.SetSchedule(c.schedule);
    poller.Await(c.what);
    const uint64_t start = clock.Now();
    for (const auto& [ms, due] : c.answers) {
      clock.Advance(start + ms - clock.Now());
      EXPECT_EQ(poller.LineDue(PollLine::NoString), due) << ms;
    }
    poller.Stop();
  }
  // Each kind keeps its own second.
  poller.SetSchedule(PollSchedule::Ready);
  poller.Await(Awaited::TagAnswer);
  clock.Advance(1000);
  EXPECT_TRUE(poller.LineDue(PollLine::NoString));
  EXPECT_TRUE(poller.LineDue(PollLine::NotConnected));
  EXPECT_FALSE(poller.LineDue(PollLine::NoString));
  // A new request starts the count again.
  poller.Await(Awaited::TagAnswer);
  clock.Advance(1000);
  EXPECT_TRUE(poller.LineDue(PollLine::NoString));
}

}  // namespace
