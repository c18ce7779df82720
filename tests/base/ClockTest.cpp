#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/Clock.h"

using vx::FormTimer;
using vx::VirtualClock;

namespace {

struct ClockTest : ::testing::Test {
  VirtualClock clock{0};
  std::vector<std::string> fired;
  std::vector<uint64_t> at;
  void Record(FormTimer& t) {
    t.SetOnTimer([this, &t] {
      fired.push_back(t.Name());
      at.push_back(clock.Now());
    });
  }
};

TEST_F(ClockTest, FiresRunningTimersInOrderOfDueTime) {
  FormTimer a(clock, "a", 300, true), b(clock, "b", 200, true), off(clock, "off", 100, false);
  Record(a);
  Record(b);
  Record(off);
  EXPECT_EQ(clock.Advance(600), 5);
  EXPECT_EQ(fired, (std::vector<std::string>{"b", "a", "b", "a", "b"}));
  EXPECT_EQ(at, (std::vector<uint64_t>{200, 300, 400, 600, 600}));
}

TEST_F(ClockTest, EnablingARunningTimerKeepsItsCountButOffAndOnRestartsIt) {
  FormTimer t(clock, "t", 200, true);
  Record(t);
  clock.Advance(150);
  t.SetEnabled(true);  // no change
  clock.Advance(50);
  ASSERT_EQ(at, (std::vector<uint64_t>{200}));
  clock.Advance(150);  // 350
  t.SetEnabled(false);
  t.SetEnabled(true);  // counts anew from 350
  clock.Advance(199);
  EXPECT_EQ(at.size(), 1u);
  clock.Advance(1);
  EXPECT_EQ(at.back(), 550u);
}

TEST_F(ClockTest, ChangingTheIntervalRestartsTheCountAndTheSameIntervalDoesNot) {
  FormTimer t(clock, "t", 1000, true);
  Record(t);
  clock.Advance(900);
  t.SetInterval(1000);
  clock.Advance(100);
  ASSERT_EQ(at, (std::vector<uint64_t>{1000}));
  clock.Advance(500);
  t.SetInterval(5);
  clock.Advance(5);
  EXPECT_EQ(at.back(), 1505u);
}

TEST_F(ClockTest, ATimerDueDuringASleepFiresOnceLateAndCountsFromThen) {
  FormTimer t(clock, "t", 100, true);
  Record(t);
  clock.Sleep(450);  // a blocked main thread runs no timer
  EXPECT_TRUE(fired.empty());
  clock.Advance(0);
  ASSERT_EQ(at, (std::vector<uint64_t>{450}));
  clock.Advance(100);
  EXPECT_EQ(at, (std::vector<uint64_t>{450, 550}));
  EXPECT_EQ(clock.SleptMs(), 450u);
}

TEST_F(ClockTest, HandlersMayStopOtherTimersAndSleepWithoutLoopingForever) {
  FormTimer slow(clock, "slow", 100, true), other(clock, "other", 150, true);
  slow.SetOnTimer([&] {
    fired.push_back("slow");
    clock.Sleep(250);  // longer than its own interval
    other.SetEnabled(false);
  });
  Record(other);
  clock.Advance(1000);
  EXPECT_EQ(fired.front(), "slow");
  EXPECT_EQ(std::count(fired.begin(), fired.end(), "other"), 0);
  EXPECT_LE(fired.size(), 5u);
}

TEST_F(ClockTest, AdvanceUntilStopsWhenThePredicateHolds) {
  int ticks = 0;
  FormTimer t(clock, "t", 10, true, [&] { ++ticks; });
  EXPECT_TRUE(clock.AdvanceUntil([&] { return ticks == 3; }, 1000));
  EXPECT_EQ(clock.Now(), 30u);
  EXPECT_FALSE(clock.AdvanceUntil([] { return false; }, 50, 10));
  EXPECT_EQ(clock.Now(), 80u);
}

TEST_F(ClockTest, TheIdleHookRunsAfterEveryTimerHandler) {
  std::vector<std::string> order;
  FormTimer t(clock, "t", 10, true, [&] { order.push_back("timer"); });
  clock.SetIdleHook([&] { order.push_back("idle"); });
  clock.Advance(20);
  EXPECT_EQ(order, (std::vector<std::string>{"timer", "idle", "timer", "idle"}));
}

}  // namespace

namespace {

// Sleeps of the main thread in an event's handler are told apart from those of a worker stepped
// inline by the idle hook, and from a sleep outside any handler.
TEST_F(ClockTest, OnlyTheSleepsOfHandlersCountAsTheHandlers) {
  FormTimer t(clock, "t", 100, true, [&] { clock.Sleep(7); });
  clock.SetIdleHook([&] { clock.Sleep(20); });
  clock.Post(nullptr, [&] { clock.Sleep(3); });
  clock.Sleep(50);
  clock.Advance(100);  // the posted call, then the timer, each followed by the hook
  EXPECT_EQ(clock.SleptMs(), 50u + 3 + 20 + 7 + 20);
  EXPECT_EQ(clock.HandlersSleptMs(), 3u + 7);
}

}  // namespace
